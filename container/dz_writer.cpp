/*
 * Writes a DZ container from a list of image sources, and supplies sources backed by a file, by
 * memory or by generated demo bytes. The writer pulls each image, or each part of a split one,
 * through its read callback in blocks, feeds the plain bytes to an MD5 and a gzip deflater, and
 * hands the deflated bytes to a sink that cuts them into cipher chunks. The sub header offsets
 * collect in a table that closes the file. All output goes to a temporary file, which replaces the
 * target only after the last write and sync have succeeded.
 */
#include "container/dz_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "container/dz_cipher.h"
#include "container/dz_format.h"
#include "container/image_table.h"
#include "efs/efs_image_writer.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/settings.h"

namespace dz {

namespace {

constexpr size_t kInBlock = 1u << 20;
constexpr size_t kOutBlock = 256u << 10;

// Collects stored bytes into cipher chunks and writes each one enciphered from a fresh key stream.
class CChunkSink {
 public:
  // A null pCiper stores the bytes as they come. The chunk size must be the one the reader uses
  // for this sub file, or the key streams restart at different bytes.
  CChunkSink(qx::CFile& file, CDZCiper* pCiper, uint32_t dwChunk)
      : m_file(file), m_pCiper(pCiper), m_chunk(dwChunk) {}

  bool Add(const uint8_t* p, size_t n) {
    while (n > 0) {
      // Takes only what still fits in the current chunk. With 0x4000-byte chunks and 0x3000 bytes
      // buffered, an Add of 0x2000 takes 0x1000, flushes, and leaves the other 0x1000 in the
      // buffer.
      const size_t take = std::min(n, static_cast<size_t>(m_chunk) - m_chunk_fill());
      m_buf.insert(m_buf.end(), p, p + take);
      p += take;
      n -= take;
      if (m_buf.size() == m_chunk && !Flush()) return false;
    }
    return true;
  }
  // Add calls this for full chunks only, so the caller must call it once more at the end to write
  // the short last chunk. With an empty buffer it does nothing and succeeds.
  bool Flush() {
    if (m_buf.empty()) return true;
    if (m_pCiper) m_pCiper->Encrypt(m_buf.data(), static_cast<uint32_t>(m_buf.size()), true);
    m_stored += m_buf.size();
    const bool ok = m_file.Write(m_buf.data(), m_buf.size());
    m_buf.clear();
    return ok;
  }
  uint64_t Stored() const { return m_stored; }

 private:
  size_t m_chunk_fill() const { return m_buf.size(); }
  qx::CFile& m_file;
  CDZCiper* m_pCiper;
  uint32_t m_chunk;
  std::vector<uint8_t> m_buf;
  uint64_t m_stored = 0;
};

// Scrambles a 64-bit value. Each step can be undone, so different inputs give different results; 0
// stays 0.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

// Checks the options and all images before it creates any file, so a refused request leaves
// nothing on disk. A false return has its reason in m_strError.
bool CDZWriter::Write(const std::string& strPath, const std::vector<SImageSource>& images) {
  const int nVersion = m_options.nVersion;
  auto fail = [this](std::string text) {
    m_strError = std::move(text);
    return false;
  };
  if (nVersion < MIN_VERSION || nVersion > MAX_VERSION) return fail("version must be 1 to 4");
  if (m_options.strModel.size() >= MODEL_NAME_SIZE) return fail("model name too long");
  if (m_options.nLevel < 0 || m_options.nLevel > 9) return fail("compression level must be 0 to 9");
  if (qx::IsNonRegular(strPath)) return fail(strPath + " is not a regular file");
  const std::optional<qx::FileId> output = qx::IdOfPath(strPath);
  size_t nEntries = 0;
  for (const SImageSource& img : images) {
    if (img.nType < 0 || img.nType >= IMAGE_TYPE_COUNT) return fail("image type out of range");
    if (!img.read) return fail("image " + img.strName + " cannot be read");
    if (output && img.file == output)
      return fail("image " + img.strName + " is the output file " + strPath + " itself");
    // The reader refuses an image that inflates to nothing.
    if (img.dwSize == 0) return fail("image " + img.strName + " is empty");
    const bool bSplit = IsSplit(nVersion, img.dwSize);
    // A split image needs room for its two-digit part suffix and the NUL: 125 + 2 + 1 = 128. An
    // unsplit name may have up to 127 characters.
    if (!IsPlainFileName(img.strName) || img.strName.size() + (bSplit ? 2 : 0) >= FILE_NAME_SIZE)
      return fail("sub file name '" + img.strName + "' is not a plain name of at most 125 characters");
    // Each part takes a table entry of its own, so a split image counts once per part.
    nEntries += bSplit ? PartCount(nVersion, img.dwSize) : 1;
  }
  if (nEntries > static_cast<size_t>(MAX_OFFSET_ENTRIES)) return fail("more than 127 sub files");

  qx::CFile file;
  std::string strTemp;
  // Through a link the file it names is replaced, as a plain write would; the link stays.
  std::error_code ec;
  std::string strTarget = strPath;
  if (output && std::filesystem::is_symlink(strPath, ec))
    strTarget = std::filesystem::canonical(strPath, ec).string();
  if (ec) return fail("cannot follow the link " + strPath);
  // Held alone while the file is replaced: a station (or qxdz) reading the container keeps the writer
  // out, and the writer keeps new readers out until the new file is in place.
  qx::CFile held;
  // Only a busy target stops the write here; when the open fails for another reason the write goes
  // on without the hold. The handle lives until the method returns, which is after the
  // replacement.
  bool bBusy = false;
  if (output && qx::FileExists(strTarget) && !qx::IsNonRegular(strTarget) &&
      !held.OpenReadExclusive(strTarget, &bBusy) && bBusy)
    return fail(strTarget + " is busy: a station or another qxdz has it open; nothing was written");
  if (!file.CreateBeside(strTarget, &strTemp)) return fail("cannot create a file beside " + strTarget);
  bool bOk = false;
  {
    // Closes the temporary file on each way out of this block and deletes it unless bOk was set,
    // so the early returns below need no cleanup of their own.
    struct SRemove {
      const std::string& path;
      qx::CFile& file;
      bool& ok;
      ~SRemove() {
        file.Close();
        if (!ok) qx::RemoveFile(path);
      }
    } remover{strTemp, file, bOk};

    uint8_t mainHeader[MAIN_HEADER_SIZE];
    BuildMainHeader(static_cast<uint32_t>(nVersion), m_options.strModel, mainHeader);
    if (!file.Write(mainHeader, sizeof mainHeader)) return fail("write failed: " + strPath);

    std::unique_ptr<CDZCiper> cipher;
    if (m_options.bEncrypt)
      cipher = std::make_unique<CDZCiper>(m_options.strPassPhrase.empty() ? qx::GetSettings().DzPassPhrase()
                                                                          : m_options.strPassPhrase);
    std::vector<uint8_t> in(kInBlock), out(kOutBlock);
    std::vector<ST_OFFSET> table;

    for (const SImageSource& img : images) {
      const bool bSplit = IsSplit(nVersion, img.dwSize);
      const uint32_t nParts = bSplit ? PartCount(nVersion, img.dwSize) : 1;
      const uint32_t dwPart = bSplit ? SplitPartSize(nVersion) : img.dwSize;
      // The larger chunk of version 4 applies to split images only; an image stored whole uses 16K
      // chunks in each version.
      const uint32_t dwChunk = bSplit ? PartChunkSize(nVersion) : CHUNK_16K;
      for (uint32_t k = 0; k < nParts; ++k) {
        const uint64_t qwBegin = static_cast<uint64_t>(k) * dwPart;
        // The last part is cut at the image's end. In version 2 an image of 0xA000005 bytes has
        // two parts, the second from 0xA000000 to 0xA000005.
        const uint64_t qwEnd = std::min<uint64_t>(qwBegin + dwPart, img.dwSize);
        const uint64_t qwHeaderPos = file.Position();
        // Table entries hold the header position in 32 bits.
        if (qwHeaderPos > UINT32_MAX) return fail("container larger than 4 GiB");
        uint8_t sub[SUB_HEADER_SIZE] = {};
        // Reserves the header's place with zeros, because the stored size and the image digest are
        // known only after the data has been written.
        if (!file.Write(sub, sizeof sub)) return fail("write failed: " + strPath);

        z_stream zs{};
        // Window bits 15 + 16 ask zlib for a gzip wrapper around the stream. Each part is a
        // complete gzip stream of its own.
        if (deflateInit2(&zs, m_options.nLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
          return fail("zlib refused the compression settings");
        std::unique_ptr<z_stream, int (*)(z_stream*)> zguard(&zs, deflateEnd);
        qx::CMd5 md5;
        CChunkSink sink(file, cipher.get(), dwChunk);
        uint64_t pos = qwBegin;
        int flush = Z_NO_FLUSH;
        // The body runs at least once, so an empty last part still gets a valid gzip stream: n is
        // 0, pos equals qwEnd and the flush mode is Z_FINISH at once.
        do {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(kInBlock, qwEnd - pos));
          if (n > 0 && !img.read(pos, in.data(), n)) return fail("cannot read image " + img.strName);
          // Hashes the plain bytes of this part alone, before compression and enciphering.
          md5.Update(in.data(), n);
          pos += n;
          flush = pos == qwEnd ? Z_FINISH : Z_NO_FLUSH;
          zs.next_in = in.data();
          zs.avail_in = static_cast<uInt>(n);
          int rc;
          do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&zs, flush);
            // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the
            // previous call filled the output block exactly and nothing was left.
            if (rc == Z_STREAM_ERROR) return fail("zlib failed");
            if (!sink.Add(out.data(), out.size() - zs.avail_out)) return fail("write failed: " + strPath);
          } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        } while (flush != Z_FINISH);
        if (!sink.Flush()) return fail("write failed: " + strPath);
        if (sink.Stored() > UINT32_MAX) return fail("stored image larger than 4 GiB");

        ST_SUB_HEADER h;
        h.dwMagic = SUB_MAGIC;
        h.dwEncrypted = m_options.bEncrypt ? 1 : 0;
        h.dwStoredSize = static_cast<uint32_t>(sink.Stored());
        std::string name = img.strName;
        if (bSplit) {
          char suffix[8];
          // The largest 32-bit size gives 52 parts in versions 3 and 4, so k is at most 51 and the
          // suffix has exactly two digits.
          std::snprintf(suffix, sizeof suffix, "%02u", k % 100);
          name += suffix;
        }
        // Copies no NUL; the field starts zeroed and the length check above keeps the name below
        // 128 bytes.
        std::memcpy(h.szFileName.data(), name.data(), name.size());
        // Each part records the size of the whole image, not its own.
        h.dwImageSize = img.dwSize;
        h.dwPartIndex = k;
        h.abImageHash = md5.Final();
        BuildSubHeader(h, sub);
        const uint64_t qwNext = file.Position();
        // Goes back to fill in the header, then returns to the end of the data, where the next sub
        // header or the table begins.
        if (!file.Seek(qwHeaderPos) || !file.Write(sub, sizeof sub) || !file.Seek(qwNext))
          return fail("write failed: " + strPath);
        table.push_back({img.nType, static_cast<uint32_t>(qwHeaderPos)});
      }
    }

    // The table block: magic, digest of the table bytes, count, entries, size word, end magic.
    const uint32_t l = static_cast<uint32_t>(8 + OFFSET_ENTRY_SIZE * table.size());
    // With 8 sub files l is 8 + 8 * 8 = 72 and the block has 96 bytes; the 127 entries allowed
    // above give l = 1024, the format's limit.
    std::vector<uint8_t> block(OFFSET_BLOCK_EXTRA + l);
    uint8_t* t = block.data() + 20;
    qx::PutLe32(t, static_cast<uint32_t>(table.size()));
    for (size_t i = 0; i < table.size(); ++i) {
      qx::PutLe32(t + 4 + 8 * i, static_cast<uint32_t>(table[i].nIndex));
      qx::PutLe32(t + 8 + 8 * i, table[i].dwOffset);
    }
    qx::PutLe32(t + l - 4, l);
    qx::PutLe32(block.data(), OFFSET_MAGIC1);
    // Taken after the count, the entries and the size word are in place, since it covers all l
    // bytes.
    const Digest d = Md5(t, l);
    std::memcpy(block.data() + 4, d.data(), d.size());
    qx::PutLe32(block.data() + block.size() - 4, OFFSET_MAGIC2);
    if (!file.Write(block.data(), block.size()) || !file.Sync()) return fail("write failed: " + strPath);
    file.Close();
    if (!qx::ReplaceFile(strTemp, strTarget)) return fail("cannot replace " + strTarget);
    // Set only once the replacement has succeeded; until then a failure deletes the temporary file
    // and leaves the old target.
    bOk = true;
  }
  return true;
}

// On failure the returned source has no read callback, which Write refuses as an image that cannot
// be read.
SImageSource FileImage(int nType, const std::string& strPath, std::string* pError) {
  SImageSource src;
  src.nType = nType;
  const size_t slash = strPath.rfind('/');
  src.strName = slash == std::string::npos ? strPath : strPath.substr(slash + 1);
  auto file = std::make_shared<qx::CFile>();
  if (!file->OpenRegularRead(strPath, pError)) return src;
  const int64_t len = file->Length();
  if (len < 0 || static_cast<uint64_t>(len) > UINT32_MAX) {
    if (pError) *pError = strPath + " is larger than 4 GiB";
    return src;
  }
  src.dwSize = static_cast<uint32_t>(len);
  src.file = file->Id();
  // The callback shares ownership of the open file, so the file stays open as long as a copy of
  // the source exists. A short read counts as failure.
  src.read = [file](uint64_t off, uint8_t* buf, size_t n) {
    return file->Seek(off) && file->Read(buf, n) == static_cast<int64_t>(n);
  };
  return src;
}

SImageSource MemoryImage(int nType, const std::string& strName, std::vector<uint8_t> data) {
  SImageSource src;
  src.nType = nType;
  src.strName = strName;
  src.dwSize = static_cast<uint32_t>(data.size());
  // The size must be taken before this line, which moves the data away. Copies of the source share
  // the one buffer.
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
  src.read = [bytes](uint64_t off, uint8_t* buf, size_t n) {
    if (!qx::InBounds(bytes->size(), off, n)) return false;
    std::memcpy(buf, bytes->data() + off, n);
    return true;
  };
  return src;
}

// nType indexes g_ImageType directly, so it must be a valid type. Each byte depends only on its
// offset, the title and the seed, so the image is the same whatever block sizes it is read in.
SImageSource DemoImage(int nType, const std::string& strName, uint32_t dwSize, uint32_t dwSeed) {
  SImageSource src;
  src.nType = nType;
  src.strName = strName;
  src.dwSize = dwSize;
  const std::string title =
      std::string("QX512A ") + g_ImageType[nType].pszName + " demo image " + strName + "\n";
  src.read = [title, dwSeed](uint64_t off, uint8_t* buf, size_t n) {
    constexpr uint64_t kBlock = 4096;
    for (size_t i = 0; i < n;) {
      const uint64_t at = off + i;
      const uint64_t block = at / kBlock;
      // Stops at the block's end, because the next block may be of the other kind: 200 bytes from
      // offset 4000 are filled as 96 and then 104.
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n - i, kBlock - at % kBlock));
      // About every third block is noise; the others repeat the title, so the image compresses to about a
      // third of its size.
      const bool bNoise = Mix(block * 0x9E3779B97F4A7C15ULL + dwSeed) % 3 == 0;
      for (size_t j = 0; j < step; ++j) {
        const uint64_t a = at + j;
        if (a < title.size()) {
          buf[i + j] = static_cast<uint8_t>(title[a]);
        } else if (!bNoise) {
          buf[i + j] = static_cast<uint8_t>(title[a % title.size()]);
        } else {
          // Eight noise bytes per hash.
          const uint64_t word = Mix((a / 8) ^ (static_cast<uint64_t>(dwSeed) << 40));
          // Finishes a word the read starts inside. From offset 4099 it writes bytes 3 to 7 of
          // word 512, and whole words follow from 4104.
          for (; j < step && (at + j) % 8 != 0; ++j)
            buf[i + j] = static_cast<uint8_t>(word >> (8 * ((at + j) % 8)));
          for (; j + 8 <= step; j += 8) {
            const uint64_t w = Mix(((at + j) / 8) ^ (static_cast<uint64_t>(dwSeed) << 40));
            for (int b = 0; b < 8; ++b) buf[i + j + b] = static_cast<uint8_t>(w >> (8 * b));
          }
          for (; j < step; ++j)
            buf[i + j] = static_cast<uint8_t>(Mix(((at + j) / 8) ^ (static_cast<uint64_t>(dwSeed) << 40)) >>
                                              (8 * ((at + j) % 8)));
          // The loops above have filled the rest of the step, so the byte loop must not go on.
          break;
        }
      }
      i += step;
    }
    return true;
  };
  return src;
}

// The largest generated image is just over 8 MiB, far below the smallest part size of 0x5000000
// (80 MiB), so none of the generated ones is split in any version.
std::vector<SImageSource> DemoImages() {
  constexpr uint32_t MiB = 1u << 20;
  return {
      DemoImage(IMAGE_PARTITION_TBL, "partition.mbn", 512, 8),
      DemoImage(IMAGE_AMSS, "amss.mbn", 8 * MiB + 12345, 3),
      DemoImage(IMAGE_EFS_GANG, "efs.mbn", 6 * MiB, 6),
      DemoImage(IMAGE_FLEXIBLE_LOGO, "logo.bin", 3 * MiB, 16),
      DemoImage(IMAGE_DBL, "dbl.mbn", 2 * MiB + 777, 24),
      DemoImage(IMAGE_FSBL, "fsbl.mbn", 2 * MiB, 25),
      DemoImage(IMAGE_OSBL, "osbl.mbn", 3 * MiB + 4321, 26),
      // The module tree the phone operations replace in the phone's file system.
      MemoryImage(IMAGE_MODULE, "module.img", DemoModuleImage()),
  };
}

}  // namespace dz
