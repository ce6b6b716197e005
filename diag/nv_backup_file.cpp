/*
 * Keeps the backup's records in memory and moves them to and from disk as whole files. Reading
 * loads the header and then the records it announces. Writing collects records through AddItem,
 * and Save writes them all to the temporary file and renames that over the target. m_strTmpPath
 * holds the state between these steps: while it is set, the file is still being built and Close
 * deletes it; once empty, the last version is in place.
 */
#include "diag/nv_backup_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/bytes.h"
#include "platform/file.h"

namespace {

// Distinguishes the temporary files of several objects writing beside the same target.
std::atomic<unsigned> g_tmpCounter{0};

// Creates a new file beside `path` for a version under construction. "x": never reuse a leftover of an
// interrupted run that another writer might still hold.
std::FILE* CreateTempBeside(const std::string& path, std::string* pTmp) {
  // Only a name that already exists leads to another try with the next number; other errors, such
  // as a missing directory, end the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    *pTmp = path + ".part" + std::to_string(g_tmpCounter.fetch_add(1));
    if (std::FILE* f = std::fopen(pTmp->c_str(), "wbx")) return f;
    if (errno != EEXIST) break;
  }
  // An empty name tells DiscardTemp that there is nothing to remove.
  pTmp->clear();
  return nullptr;
}

}  // namespace

// Fields are written one by one, so the file layout depends on neither struct padding nor the
// host's byte order. p must have room for 36 bytes: the eight time fields start at 20 and take 16.
void PackBackupHeader(const ST_NV_BACKUP_HEADER& h, uint8_t* p) {
  std::memcpy(p, h.dwMagic.data(), 4);
  qx::PutLe32(p + 4, h.dwVersion);
  std::memcpy(p + 8, h.szModel.data(), 8);
  qx::PutLe32(p + 16, static_cast<uint32_t>(h.nCount));
  for (size_t i = 0; i < h.stTime.size(); ++i) qx::PutLe16(p + 20 + 2 * i, h.stTime[i]);
}

ST_NV_BACKUP_HEADER UnpackBackupHeader(const uint8_t* p) {
  ST_NV_BACKUP_HEADER h;
  std::memcpy(h.dwMagic.data(), p, 4);
  h.dwVersion = qx::GetLe32(p + 4);
  std::memcpy(h.szModel.data(), p + 8, 8);
  h.nCount = static_cast<int32_t>(qx::GetLe32(p + 16));
  for (size_t i = 0; i < h.stTime.size(); ++i) h.stTime[i] = qx::GetLe16(p + 20 + 2 * i);
  return h;
}

std::array<uint16_t, 8> CurrentUtcTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss tod{floor<milliseconds>(now - day)};
  return {static_cast<uint16_t>(static_cast<int>(ymd.year())),
          static_cast<uint16_t>(static_cast<unsigned>(ymd.month())),
          static_cast<uint16_t>(weekday{day}.c_encoding()),
          static_cast<uint16_t>(static_cast<unsigned>(ymd.day())),
          static_cast<uint16_t>(tod.hours().count()),
          static_cast<uint16_t>(tod.minutes().count()),
          static_cast<uint16_t>(tod.seconds().count()),
          static_cast<uint16_t>(tod.subseconds().count())};
}

CNvBackupFile::CNvBackupFile() = default;

CNvBackupFile::~CNvBackupFile() { Close(); }

bool CNvBackupFile::Open(const std::string& path, int mode) {
  // Reopening drops the earlier file's records and any unsaved version, even if this call then
  // fails.
  if (IsOpen()) Close();
  if (mode == NV_FILE_READ) {
    m_File = std::fopen(path.c_str(), "rb");
    if (!m_File) return false;
    m_strPath = path;
    m_nMode = NV_FILE_READ;
    return ReadAll();
  }
  if (mode != NV_FILE_WRITE) return false;
  // The finished file replaces the path; a device or FIFO there must stay what it is.
  if (qx::IsNonRegular(path)) return false;
  m_File = CreateTempBeside(path, &m_strTmpPath);
  if (!m_File) return false;
  m_strPath = path;
  m_nMode = NV_FILE_WRITE;
  // Writing at once makes a target that cannot be written fail here, before the caller spends time
  // reading items.
  if (!WriteAll()) {
    Close();
    return false;
  }
  return true;
}

void CNvBackupFile::DiscardTemp() {
  if (!m_strTmpPath.empty()) std::remove(m_strTmpPath.c_str());
  m_strTmpPath.clear();
}

void CNvBackupFile::Close() {
  // The file is closed before DiscardTemp because Windows does not normally delete a file that is
  // still open.
  if (m_File) std::fclose(m_File);
  m_File = nullptr;
  DiscardTemp();
  m_nMode = NV_FILE_CLOSED;
  m_strPath.clear();
  m_arrItems.clear();
  m_Header.nCount = 0;
  m_Header.stTime = {};
}

bool CNvBackupFile::ReadAll() {
  uint8_t head[NV_BACKUP_HEADER_SIZE];
  if (std::fread(head, 1, sizeof head, m_File) != sizeof head) return false;
  // Magic, version and model are kept as found; only the record count decides.
  m_Header = UnpackBackupHeader(head);
  uint8_t rec[NV_ITEM_PACKET_SIZE];
  // A negative count skips the loop and is rejected by the final check. Records are added one at a
  // time, so a false count in a short file reserves no memory in advance.
  for (int32_t i = 0; i < m_Header.nCount; ++i) {
    if (std::fread(rec, 1, sizeof rec, m_File) != sizeof rec) return false;
    m_arrItems.push_back(UnpackNvItem(rec));
  }
  return m_Header.nCount >= 0 && m_arrItems.size() == static_cast<size_t>(m_Header.nCount);
}

bool CNvBackupFile::WriteAll() {
  // After a Save, m_File still refers to the file now under the final name; writing through it
  // would change the finished backup in place.
  if (m_strTmpPath.empty()) {
    // The last Save put the file in place; build the next version beside it again.
    std::string tmp;
    std::FILE* f = CreateTempBeside(m_strPath, &tmp);
    if (!f) return false;
    // The old handle is given up only once the new file exists, so a failed creation leaves the
    // object open and usable.
    std::fclose(m_File);
    m_File = f;
    m_strTmpPath = tmp;
  } else if (std::fseek(m_File, 0, SEEK_SET) != 0) {
    return false;
  }
  m_Header.nCount = static_cast<int32_t>(m_arrItems.size());
  m_Header.stTime = CurrentUtcTime();
  // The fixed magic, version and model go into a copy; m_Header itself takes only the new count
  // and time.
  ST_NV_BACKUP_HEADER h = m_Header;
  h.dwMagic = {'Q', 'X', 'N', 'V'};
  h.dwVersion = NV_BACKUP_VERSION;
  h.szModel = {'Q', 'X', '5', '1', '2', 'A', 0, 0};
  // Two records, for example, make 36 + 2 * 133 = 302 bytes.
  std::vector<uint8_t> out(NV_BACKUP_HEADER_SIZE + m_arrItems.size() * NV_ITEM_PACKET_SIZE);
  PackBackupHeader(h, out.data());
  for (size_t i = 0; i < m_arrItems.size(); ++i)
    PackNvItem(m_arrItems[i], out.data() + NV_BACKUP_HEADER_SIZE + i * NV_ITEM_PACKET_SIZE);
  // Records only grow between saves of one open file, so rewriting from the start leaves no stale tail.
  return std::fwrite(out.data(), 1, out.size(), m_File) == out.size() && std::fflush(m_File) == 0;
}

bool CNvBackupFile::Save() {
  if (!IsOpen()) return true;
  // Only the header is read again; the records in memory stay as they are.
  if (m_nMode == NV_FILE_READ) {
    uint8_t head[NV_BACKUP_HEADER_SIZE];
    if (std::fseek(m_File, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, m_File) != sizeof head)
      return false;
    m_Header = UnpackBackupHeader(head);
    return true;
  }
  if (!WriteAll()) return false;
  // WriteAll has already flushed, so the renamed file is complete although its handle stays open.
  // If the replacement fails, m_strTmpPath is kept: another Save rewrites the same temporary file,
  // and Close removes it.
  if (!qx::ReplaceFile(m_strTmpPath, m_strPath)) return false;
  m_strTmpPath.clear();
  return true;
}

bool CNvBackupFile::AddItem(const nv_diag_item_type* pItem) {
  if (pItem == nullptr) return false;
  m_arrItems.push_back(*pItem);
  return true;
}

bool CNvBackupFile::GetItem(int index, nv_diag_item_type* pOut) const {
  if (pOut == nullptr || !IsOpen() || index < 0 || static_cast<size_t>(index) >= m_arrItems.size())
    return false;
  *pOut = m_arrItems[static_cast<size_t>(index)];
  return true;
}

// After a failed read this is the number of records actually loaded, which can be lower than the
// header's nCount.
int CNvBackupFile::GetCount() const { return IsOpen() ? static_cast<int>(m_arrItems.size()) : 0; }
