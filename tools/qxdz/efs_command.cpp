// qxdz efs: builds, lists and extracts the EFS images that the container carries as its MODULE and MEDIA
// images. An image is checked whole (every record, the exact end) before anything is listed or written.
#include "tools/qxdz/efs_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "efs/efs_image.h"
#include "efs/efs_image_writer.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

// Dispatches three subcommands, each working on a whole image held in memory. Packing collects a
// directory tree into objects, builds the image bytes from them and moves the finished file into
// place. Listing and extracting share their first steps: load the file, open it as an image and
// read its objects in sequence into a list. Helpers report failure as a bool plus an error string,
// which the subcommands turn into a message on stderr and an exit code.
const char* const kEfsUsage =
    "usage:\n"
    "  qxdz efs pack OUT.img [--kind MODU|MEDI] [--name NAME] DIR\n"
    "  qxdz efs list IMG\n"
    "  qxdz efs extract IMG DIR\n"
    "DIR's contents become the EFS root: DIR/QXAPP/Pxo/a.mod is stored as /QXAPP/Pxo/a.mod.\n";

bool ReadAll(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  qx::CFile f;
  if (!f.OpenRead(path)) {
    error = "cannot open " + path;
    return false;
  }
  const int64_t len = f.Length();
  // A negative length must be caught before the cast to size_t, which would turn it into a huge
  // size. The largest accepted length is 4294967295 bytes, so exactly 4 GiB is refused.
  if (len < 0 || len > 0xFFFFFFFFll) {
    error = path + ": cannot read its length, or larger than 4 GiB";
    return false;
  }
  out.resize(static_cast<size_t>(len));
  if (f.Read(out.data(), out.size()) != len) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// Opens the image file; the reason on failure.
bool OpenImage(const std::string& path, std::vector<uint8_t>& bytes, CEfs2Image& image, std::string& error) {
  if (!ReadAll(path, bytes, error)) return false;
  // Both callers declare bytes before image, so the buffer outlives the image even if the image
  // keeps pointers into it. Keep that order.
  if (!image.OpenMemory(bytes.data(), bytes.size())) {
    error = path + ": not an EFS image, or a damaged one (invalid EFS image: " + image.GetErrorText() + ")";
    return false;
  }
  return true;
}

// One object read from an image. When only lengths are requested, data stays empty and len alone
// gives the size. Any type other than EFS2_OBJ_FILE is handled as a directory.
struct SObject {
  uint32_t type = 0;
  std::string path;
  std::vector<uint8_t> data;
  uint32_t len = 0;
};

// Every object of an opened image, with its data or only its length.
bool ReadObjects(CEfs2Image& image, bool withData, std::vector<SObject>& out, std::string& error) {
  // One position is handed to every ReadObject call, so objects have to be read in sequence from
  // the first; resetting it inside the loop would break that.
  size_t pos = 0;
  for (uint64_t i = 0; i < image.GetObjectCount(); ++i) {
    SObject o;
    if (!image.ReadObject(o.type, o.path, pos, withData ? &o.data : nullptr, o.len)) {
      error = "cannot read object " + std::to_string(i);
      return false;
    }
    out.push_back(std::move(o));
  }
  return true;
}

// Takes the lowest byte first, whatever the host's byte order: 0x44434241 gives "ABCD". The
// explicit length of 4 keeps zero bytes that a C string would stop at.
std::string KindText(uint32_t kind) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(kind >> (8 * i));
  return std::string(reinterpret_cast<const char*>(b), 4);
}

int EfsPack(const std::vector<std::string>& args) {
  if (args.empty()) return QxdzUsage(std::string("efs pack needs an output file\n") + kEfsUsage);
  SEfs2WriterOptions options;
  std::string dir;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--kind" && i + 1 < args.size()) {
      const std::string& k = args[++i];
      if (k == "MODU")
        options.dwKind = EFS2_KIND_MODULE;
      else if (k == "MEDI")
        options.dwKind = EFS2_KIND_MEDIA;
      else
        return QxdzUsage("--kind needs MODU or MEDI");
    } else if (args[i] == "--name" && i + 1 < args.size()) {
      options.strName = args[++i];
    } else if (dir.empty() && args[i].compare(0, 2, "--") != 0) {
      dir = args[i];
    } else {
      return QxdzUsage("unexpected argument '" + args[i] + "'\n" + kEfsUsage);
    }
  }
  if (dir.empty()) return QxdzUsage(std::string("efs pack needs a directory\n") + kEfsUsage);
  if (qx::IsNonRegular(args[0])) return QxdzFail(args[0] + " is not a regular file");
  // An output inside the tree would pack its own old content.
  std::error_code ec;
  const fs::path outParent = fs::weakly_canonical(fs::absolute(args[0]).parent_path(), ec);
  const fs::path root = fs::weakly_canonical(fs::absolute(dir), ec);
  const auto rel = outParent.lexically_relative(root);
  if (!ec && !rel.empty() && *rel.begin() != "..")
    return QxdzFail(args[0] + " lies inside " + dir + "; write the image elsewhere");
  std::vector<SEfs2Object> objects;
  std::vector<uint8_t> bytes;
  std::string error;
  if (!CollectEfs2Tree(dir, "/", objects, error) || !BuildEfs2Image(objects, options, bytes, error))
    return QxdzFail(error);
  // Written beside OUT and renamed at the end, so a failed run leaves OUT as it was.
  const std::string tmp = args[0] + ".part";
  qx::CFile out;
  if (!out.Create(tmp) || !out.Write(bytes.data(), bytes.size())) {
    out.Close();
    qx::RemoveFile(tmp);
    return QxdzFail("cannot write " + tmp);
  }
  out.Close();
  if (!qx::ReplaceFile(tmp, args[0])) {
    qx::RemoveFile(tmp);
    return QxdzFail("cannot replace " + args[0] + ": " + std::strerror(errno));
  }
  return 0;
}

int EfsList(const std::string& path) {
  std::vector<uint8_t> bytes;
  CEfs2Image image;
  std::string error;
  if (!OpenImage(path, bytes, image, error)) return QxdzFail(error);
  std::printf("EFS image %s: \"%s\", kind %s, version %u, %llu objects\n", path.c_str(),
              QxdzPrintable(image.Name()).c_str(), QxdzPrintable(KindText(image.Header().dwKind)).c_str(),
              image.Header().dwVersion, static_cast<unsigned long long>(image.GetObjectCount()));
  std::vector<SObject> objects;
  if (!ReadObjects(image, false, objects, error)) return QxdzFail(path + ": " + error);
  for (const SObject& o : objects)
    std::printf("%-4s %10u %s\n", o.type == EFS2_OBJ_FILE ? "file" : "dir", o.len,
                QxdzPrintable(o.path).c_str());
  return 0;
}

// The local path below the target directory for an EFS path, or an empty string with the reason: the
// EFS root's "/" is dropped, and what remains must be plain relative pieces (no "..", ".", empty piece,
// backslash), so nothing can land outside the target.
std::string RelativePath(const std::string& efsPath, std::string& why) {
  std::string p = efsPath;
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) {
    // Extract compares against this exact text to let the root directory through, so change both
    // together.
    why = "the root itself";
    return {};
  }
  if (p[0] == '/') {
    why = "an absolute path";
    return {};
  }
  // The <= matters for a leftover trailing slash: "/a//" is trimmed to "a/", start reaches 2, the
  // size, and the empty last piece is still seen and refused.
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string piece = p.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") {
      why = "a path with an empty, \".\" or \"..\" piece";
      return {};
    }
    if (piece.find('\\') != std::string::npos) {
      why = "a path with a backslash";
      return {};
    }
    start = end + 1;
  }
  return p;
}

// Makes every directory of rel below base; an existing piece must be a real directory (a symbolic link
// could lead outside base).
bool MakeDirs(const std::string& base, const std::string& rel, std::string& error) {
  // The base itself is not checked or made here; Extract has QxdzMakeOutputDir do that first. For
  // "QXAPP/Pxo" the loop handles base/QXAPP, then base/QXAPP/Pxo.
  std::string cur = base;
  for (size_t start = 0; start < rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    cur += "/" + rel.substr(start, end - start);
    struct stat st;
    // lstat describes a link itself, where stat would report the directory it points to.
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        error = cur + " exists and is not a directory";
        return false;
      }
    } else if (::mkdir(cur.c_str(), 0755) != 0) {
      error = "cannot make " + cur + ": " + std::strerror(errno);
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Replaces the content of an existing file. O_NOFOLLOW covers only the last component, so
// directories inside the target must go through MakeDirs first.
bool WriteFileAt(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
  // O_NOFOLLOW: a symbolic link planted at the file's place is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // A write may accept less than asked: if 4 of 10 bytes go out, the next round sends 6 from
  // offset 4. Empty data skips the loop and leaves an empty file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close, which could overwrite errno.
      error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int EfsExtract(const std::string& path, const std::string& dir) {
  std::vector<uint8_t> bytes;
  CEfs2Image image;
  std::string error;
  if (!OpenImage(path, bytes, image, error)) return QxdzFail(error);
  if (!QxdzMakeOutputDir(dir, error)) return QxdzFail(error);
  // Every path is checked before the first file is written, so a refused image leaves nothing behind.
  std::vector<SObject> objects;
  if (!ReadObjects(image, true, objects, error)) return QxdzFail(path + ": " + error);
  std::vector<std::string> rels;
  for (const SObject& o : objects) {
    std::string why;
    rels.push_back(RelativePath(o.path, why));
    if (rels.back().empty() && !(o.type != EFS2_OBJ_FILE && why == "the root itself"))
      return QxdzFail(path + ": refused \"" + o.path + "\": " + why);
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const SObject& o = objects[i];
    const std::string& rel = rels[i];
    if (rel.empty()) continue;
    if (o.type != EFS2_OBJ_FILE) {
      if (!MakeDirs(dir, rel, error)) return QxdzFail(error);
      continue;
    }
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos && !MakeDirs(dir, rel.substr(0, slash), error)) return QxdzFail(error);
    if (!WriteFileAt(dir + "/" + rel, o.data, error)) return QxdzFail(error);
    std::printf("%10u %s\n", o.len, QxdzPrintable(rel).c_str());
  }
  return 0;
}

}  // namespace

std::string QxdzPrintable(const std::string& text) {
  std::string out;
  // As unsigned char, bytes from 0x80 up stay positive and print as two digits: 0xC3 becomes \xC3,
  // a tab \x09.
  for (unsigned char c : text) {
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

int QxdzFail(const std::string& text) {
  std::fprintf(stderr, "qxdz: %s\n", QxdzPrintable(text).c_str());
  return 1;
}

int QxdzUsage(const std::string& text) {
  std::fprintf(stderr, "qxdz: %s\n", QxdzPrintable(text).c_str());
  return 2;
}

bool QxdzMakeOutputDir(const std::string& dir, std::string& error) {
  std::error_code ec;
  // This follows links, so the target itself may be a link to a directory, unlike the pieces below
  // it.
  if (fs::is_directory(dir, ec)) return true;
  // symlink_status makes a dangling link count as existing, so it is refused here.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    error = dir + " exists and is not a folder";
    return false;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot make the folder " + dir + ": " + ec.message();
    return false;
  }
  return true;
}

int EfsCommand(const std::vector<std::string>& args) {
  if (args.empty()) return QxdzUsage(std::string("efs needs a command\n") + kEfsUsage);
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "pack") return EfsPack(rest);
  if (cmd == "list" && rest.size() == 1) return EfsList(rest[0]);
  if (cmd == "extract" && rest.size() == 2) return EfsExtract(rest[0], rest[1]);
  return QxdzUsage(std::string("unknown efs command or wrong arguments\n") + kEfsUsage);
}
