/*
 * Turns a list of objects into the bytes of an EFS image, in the layout that CEfs2Image reads. The
 * list comes from a local directory through CollectEfs2Tree and its recursive Walk, or is written
 * out by hand as in DemoModuleImage. File content is held in memory throughout, first in the
 * objects and then again in the output. List order becomes image order, so a directory has to
 * stand before its contents. Failures return false with a reason in error and may leave partial
 * output behind.
 */
#include "efs/efs_image_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/bytes.h"

namespace fs = std::filesystem;

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  qx::PutLe32(b, v);
  out.insert(out.end(), b, b + 4);
}

void PutBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Takes the size first and then demands exactly that many bytes, so a file that shrinks in between
// is an error. The size limit comes from the 32-bit length of the data record. For an empty file
// it is enough that it opens.
bool ReadWholeFile(const fs::path& p, std::vector<uint8_t>& out, std::string& error) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(p, ec);
  if (ec || size > 0xFFFFFFFFu) {
    error = p.string() + (ec ? ": " + ec.message() : ": larger than 4 GiB");
    return false;
  }
  std::ifstream f(p, std::ios::binary);
  out.resize(static_cast<size_t>(size));
  if (!f || (size && !f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size)))) {
    error = "cannot read " + p.string();
    return false;
  }
  return true;
}

// Appends the tree below dir to out, depth first. efsDir must end in "/", because names are joined
// to it directly.
bool Walk(const fs::path& dir, const std::string& efsDir, std::vector<SEfs2Object>& out, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // The error_code forms end the loop on failure instead of throwing; the test after it tells an
  // error from a normal end.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) {
    error = dir.string() + ": " + ec.message();
    return false;
  }
  // Byte order of the names, so the same tree gives the same image on every machine.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const fs::path& p : entries) {
    const std::string efsPath = efsDir + p.filename().string();
    // Does not follow links, so a link back to a parent directory is refused below and cannot
    // cause endless recursion.
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) {
      error = p.string() + ": " + ec.message();
      return false;
    }
    if (fs::is_directory(st)) {
      // Stored before the descent, so that an upload in image order makes the directory before
      // anything goes into it.
      out.push_back(SEfs2Object{EFS2_OBJ_DIR, efsPath, {}});
      if (!Walk(p, efsPath + "/", out, error)) return false;
    } else if (fs::is_regular_file(st)) {
      SEfs2Object o{EFS2_OBJ_FILE, efsPath, {}};
      if (!ReadWholeFile(p, o.data, error)) return false;
      out.push_back(std::move(o));
    } else {
      error = p.string() + ": not a regular file or directory";
      return false;
    }
  }
  return true;
}

// Deterministic demo content: a text line, then bytes of a small generator.
std::vector<uint8_t> DemoContent(const std::string& title, size_t n, uint32_t seed) {
  // For "tetra module" and n = 9000 the title and newline take 13 bytes and the generator supplies
  // 8987. A title longer than n is cut by the final resize.
  std::vector<uint8_t> v(title.begin(), title.end());
  v.push_back('\n');
  // The shifts and XORs below would turn a zero state into zeros forever; the seeds 1, 2 and 3
  // used here start from nonzero values.
  uint32_t x = seed * 2654435761u + 1;
  while (v.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v.push_back(static_cast<uint8_t>(x));
  }
  v.resize(n);
  return v;
}

}  // namespace

bool BuildEfs2Image(const std::vector<SEfs2Object>& objects, const SEfs2WriterOptions& options,
                    std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  // The count field in the header has 32 bits, so a larger list would be stored with a wrong
  // count.
  if (objects.size() > 0xFFFFFFFFu) {
    error = "too many objects";
    return false;
  }
  PutU32(out, EFS2_MAGIC);
  PutU32(out, EFS2_HEADER_WORD);
  PutU32(out, EFS2_VERSION);
  for (uint16_t w : options.awTime) {
    uint8_t b[2];
    qx::PutLe16(b, w);
    PutBytes(out, b, 2);
  }
  uint8_t model[8] = {};
  std::memcpy(model, EFS2_MODEL, std::strlen(EFS2_MODEL));
  PutBytes(out, model, sizeof model);
  PutU32(out, options.dwKind);
  // All objects in the first count; the reader adds both.
  PutU32(out, static_cast<uint32_t>(objects.size()));
  PutU32(out, 0);
  // The length includes the NUL: the default name "EFS2 image" is stored as 11.
  PutU32(out, static_cast<uint32_t>(options.strName.size() + 1));
  PutBytes(out, options.strName.c_str(), options.strName.size() + 1);
  PutU32(out, EFS2_EXT_TAG);
  out.insert(out.end(), EFS2_EXT_SIZE - 4, 0);
  for (const SEfs2Object& o : objects) {
    // The NUL counts towards the limit, so 259 + 1 = 260 is the longest path ReadPath accepts. An
    // inner NUL is refused because the reader would end the path there.
    if (o.strPath.empty() || o.strPath.size() + 1 > EFS2_MAX_PATH ||
        o.strPath.find('\0') != std::string::npos) {
      error = "path \"" + o.strPath + "\" cannot be stored (1 to 259 bytes)";
      return false;
    }
    if (o.data.size() > 0xFFFFFFFFu) {
      error = o.strPath + ": larger than 4 GiB";
      return false;
    }
    // A directory "/QXAPP" takes 12 bytes for its type record and 8 + 7 for its path record, 27 in
    // all.
    PutU32(out, EFS2_TAG_TYPE);
    PutU32(out, 4);
    PutU32(out, o.dwType);
    PutU32(out, EFS2_TAG_PATH);
    PutU32(out, static_cast<uint32_t>(o.strPath.size() + 1));
    PutBytes(out, o.strPath.c_str(), o.strPath.size() + 1);
    // Content attached to an object of another type is not written; a file gets a data record even
    // when empty, since the reader requires one.
    if (o.dwType == EFS2_OBJ_FILE) {
      PutU32(out, EFS2_TAG_DATA);
      PutU32(out, static_cast<uint32_t>(o.data.size()));
      PutBytes(out, o.data.data(), o.data.size());
    }
  }
  return true;
}

bool CollectEfs2Tree(const std::string& strDir, const std::string& strEfsRoot, std::vector<SEfs2Object>& out,
                     std::string& error) {
  std::error_code ec;
  // If the status cannot be read, the type is not a directory either, so one test covers both
  // cases. A link to a directory is refused.
  if (!fs::is_directory(fs::symlink_status(strDir, ec))) {
    error = strDir + ": not a directory";
    return false;
  }
  // "/QXAPP/Pxo" becomes "/QXAPP/Pxo/" and an empty root becomes "/". The root itself gets no
  // object, and new objects are added behind those already in out.
  std::string root = strEfsRoot.empty() ? "/" : strEfsRoot;
  if (root.back() != '/') root += '/';
  return Walk(strDir, root, out, error);
}

// Parents are listed before their contents by hand, as Walk would do. With the 20-byte name record
// the objects start at 52 + 20 + 48 = 120.
std::vector<uint8_t> DemoModuleImage() {
  const std::vector<SEfs2Object> objects = {
      {EFS2_OBJ_DIR, "/QXAPP", {}},
      {EFS2_OBJ_DIR, "/QXAPP/Pxo", {}},
      {EFS2_OBJ_DIR, "/QXAPP/Pxo/Games", {}},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/Games/tetra.mod", DemoContent("tetra module", 9000, 1)},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/Games/tetra.sav", {}},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/launcher.mod", DemoContent("launcher module", 5000, 2)},
      {EFS2_OBJ_FILE, "/QXAPP/Pxo/readme.txt", DemoContent("demo modules for the QX512A", 300, 3)},
  };
  SEfs2WriterOptions options;
  options.strName = "QX512A demo modules";
  std::vector<uint8_t> out;
  std::string error;
  (void)BuildEfs2Image(objects, options, out, error);
  return out;
}
