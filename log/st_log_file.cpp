#include "log/st_log_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/file.h"
#include "platform/module_path.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace {

constexpr size_t kMaxLine = 1024;

std::string BaseName(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string LogFileNameFor(const std::string& exePath) {
  const auto slash = exePath.rfind('/');
  const auto dot = exePath.rfind('.');
  const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (dotInName ? exePath.substr(0, dot) : exePath) + "_log.txt";
}

CSTLogFile::CSTLogFile() = default;

CSTLogFile::~CSTLogFile() { Close(); }

bool CSTLogFile::IsOpen() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bOpen != 0;
}

std::string CSTLogFile::Path() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_path;
}

void CSTLogFile::Init() {
  std::string exe = qx::HostExecutablePath();
  if (exe.empty()) exe = qx::CurrentDirectory() + "/qxflash";
  Open(LogFileNameFor(exe).c_str());
}

namespace {

// A second station started from the same install takes the next free name ("qxflash_log-2.txt"), so
// two running processes never write, or rotate, one file.
std::string LogCandidate(const std::string& path, int n) {
  if (n <= 1) return path;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool dotInName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string tag = "-" + std::to_string(n);
  return dotInName ? path.substr(0, dot) + tag + path.substr(dot) : path + tag;
}

}  // namespace

bool CSTLogFile::TryCreate(const std::string& path) {
  if (path.empty()) return false;
  // Earlier runs stay: the log is appended to, and rotated by size (see RotateLocked), never truncated.
  constexpr int kCandidates = 16;
  for (int n = 1; n <= kCandidates; ++n) {
    const std::string name = LogCandidate(path, n);
    bool busy = false;
    const int fd = qx::OpenAppendLocked(name, &busy);
    if (fd < 0) {
      if (busy) continue;
      return false;
    }
    m_fd = fd;
    m_path = name;
    const int64_t len = qx::RegularFileLength(fd);
    m_nSize = len < 0 ? 0 : static_cast<uint64_t>(len);
    // A log that is full already is rotated before this run's first line.
    if (len >= 0 && m_nSize >= LogMaxBytes()) RotateLocked();
    return true;
  }
  return false;
}

uint64_t CSTLogFile::LogMaxBytes() const { return static_cast<uint64_t>(m_nMaxKiB) * 1024u; }

void CSTLogFile::RotateLocked() {
  // Only a regular file is rotated: a device (/dev/null) or a FIFO is written as it is.
  if (qx::RegularFileLength(m_fd) < 0 || !qx::IsPlainFile(m_path)) return;
  const auto numbered = [this](int i) { return m_path + "." + std::to_string(i); };
  if (m_nKeep == 0) {
    qx::RemoveFile(m_path);
  } else {
    qx::RemoveFile(numbered(m_nKeep));
    for (int i = m_nKeep - 1; i >= 1; --i) qx::RenamePlainFile(numbered(i), numbered(i + 1));
    if (!qx::RenamePlainFile(m_path, numbered(1))) return;
  }
  bool busy = false;
  const int fd = qx::OpenAppendLocked(m_path, &busy);
  // When the fresh file cannot be had (another station took the name meanwhile) the lines go on into the
  // rotated one: nothing is lost.
  if (fd < 0) return;
  qx::CloseDescriptor(m_fd);
  m_fd = fd;
  m_nSize = 0;
}

void CSTLogFile::Open(const char* pszPath) {
  std::string opened;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_bOpen) return;
    const std::string wanted = pszPath ? pszPath : "";
    m_nMaxKiB = qx::GetSettings().LogMaxKiB();
    m_nKeep = qx::GetSettings().LogKeep();
    bool ok = TryCreate(wanted);
    if (!ok) ok = TryCreate(qx::GetSettings().LogFile());
    if (!ok) ok = TryCreate(qx::CurrentDirectory() + "/" + BaseName(wanted));
    if (ok) {
      m_bOpen = 1;
      opened = m_path;
      const qx::LocalTime lt = qx::LocalTimeNow();
      char start[kMaxLine];
      std::snprintf(start, sizeof start,
                    "Log is started on %02u.%02u.%04u, at %02u:%02u:%02u:%03u, \r\nexecutable: %s (ProcID: "
                    "0x%08x), \r\ncompile time : %s %s",
                    static_cast<unsigned>(lt.day), static_cast<unsigned>(lt.month),
                    static_cast<unsigned>(lt.year), static_cast<unsigned>(lt.hour),
                    static_cast<unsigned>(lt.minute), static_cast<unsigned>(lt.second),
                    static_cast<unsigned>(lt.millisecond), qx::HostExecutablePath().c_str(),
                    static_cast<unsigned>(qx::CurrentProcessId()), __DATE__, __TIME__);
      WriteLineLocked("=============================================");
      WriteLineLocked(start);
      WriteLineLocked("Version : " QX_VERSION);
    }
  }
  // The viewer is started once per process, whatever the outcome of the open (a failed open would
  // otherwise start it again on every later log call).
  bool start = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    start = !m_bViewerTried;
    m_bViewerTried = true;
  }
  if (start) StartViewer(opened.empty() ? std::string(pszPath ? pszPath : "") : opened);
}

void CSTLogFile::StartViewer(const std::string& path) {
  // Only a viewer the settings name, by a path that is not the current folder and that is no shell (a shell
  // would run the log file as a script): see Settings::LogViewer.
  const std::string viewer = qx::GetSettings().LogViewer();
  if (viewer.empty()) return;
  // Started directly, never through a shell: the paths are passed as they are.
  qx::StartViewerProgram(viewer, path);
}

void CSTLogFile::Close() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bOpen) return;
  WriteLineLocked("Log finished");
  qx::CloseDescriptor(m_fd);
  m_fd = -1;
  m_bOpen = 0;
  m_path.clear();
}

void CSTLogFile::WriteLine(const char* pszText) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_bOpen) WriteLineLocked(pszText);
}

void CSTLogFile::WriteLineLocked(const char* pszText) {
  const qx::LocalTime lt = qx::LocalTimeNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%02u:%02u:%02u:%03u]", static_cast<unsigned>(lt.hour),
                static_cast<unsigned>(lt.minute), static_cast<unsigned>(lt.second),
                static_cast<unsigned>(lt.millisecond));
  char line[kMaxLine];
  const int n = std::snprintf(line, sizeof line, "%s  : %s%s\r\n", stamp, "", pszText);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return;
  WriteAllLocked(line, static_cast<size_t>(n));
}

void CSTLogFile::WriteAllLocked(const char* p, size_t n) {
  // The log never fails visibly: a line that cannot be written is lost.
  (void)qx::DescriptorWriteAll(m_fd, p, n);
  m_nSize += n;
  // Rotated between lines, never inside one.
  if (m_nSize >= LogMaxBytes()) RotateLocked();
}

void CSTLogFile::WriteRaw(const char* pszText, size_t nLen) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_bOpen) WriteAllLocked(pszText, nLen);
}

CSTLogFile* GetLogFile() {
  // Constructed once, also when two threads log first at the same moment; destroyed at process exit
  // or library unload, which writes "Log finished".
  static CSTLogFile log;
  if (!log.IsOpen()) log.Init();
  return &log;
}

void Trace(CSTLogFile* pLog, const char* pszFormat, ...) {
  if (!pLog || !pLog->IsOpen()) return;
  char buf[kMaxLine];
  va_list ap;
  va_start(ap, pszFormat);
  const int n = std::vsnprintf(buf, sizeof buf, pszFormat, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return;
  pLog->WriteLine(buf);
}

void HexDump(CSTLogFile* pLog, const uint8_t* pData, size_t nLen) {
  if (!pLog || (!pData && nLen)) return;
  // Built whole and written with one call, so lines of other threads never land inside the dump.
  std::string out;
  out.reserve((nLen / 16 + 2) * 56);
  char group[4 + 16 * 3 + 3];
  for (size_t off = 0; off < nLen; off += 16) {
    uint8_t v[16] = {};
    for (size_t i = 0; i < 16 && off + i < nLen; ++i) v[i] = pData[off + i];
    std::snprintf(group, sizeof group,
                  "    %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\r\n",
                  v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
                  v[14], v[15]);
    out += group;
  }
  out.append(47, '=');
  out += "\r\n";
  pLog->WriteRaw(out.data(), out.size());
}
