// qxdz: builds, lists, verifies and extracts the firmware containers of the QX512A plug-in.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "container/dz_archive.h"
#include "container/dz_writer.h"
#include "container/image_table.h"
#include "container/road_images.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "tools/qxdz/efs_command.h"

namespace {

// Runs one subcommand per process: main strips the command word, passes the remaining arguments to
// its handler and returns the handler's int as the exit status. List, Verify and Extract first
// open a C3GDZ through OpenContainer, then walk its offset table; Pack and Demo fill writer
// options and hand image sources to a CDZWriter. Type names and ids meet in ParseType and
// TypeName, both based on g_ImageType. Errors gather as text in the container or writer object,
// and Fail or Usage prints them and supplies the status.
const char* const kUsage =
    "usage:\n"
    "  qxdz pack OUT.dz [--model NAME] [--version 1..4] [--no-encrypt] [--level 0..9] TYPE=FILE ...\n"
    "  qxdz list IN.dz\n"
    "  qxdz verify [--digests-only] IN.dz\n"
    "  qxdz extract IN.dz DIR [TYPE ...]\n"
    "  qxdz demo OUT.dz\n"
    "  qxdz efs pack|list|extract ...  (EFS images: qxdz efs for its usage)\n"
    "TYPE is an image type name (AMSS, EFS_GANG, \"PARTITION TBL\", ...) or its id 0..29.\n"
    "The cipher's pass phrase is the dz_pass_phrase setting (QXFLASH_DZ_PASS_PHRASE).\n"
    "verify checks every digest, and that the container holds every image a station's download writes\n"
    "(PARTITION TBL, AMSS, EFS GANG, FLEXIBLE LOGO, DBL, FSBL, OSBL) and no unknown type id;\n"
    "--digests-only leaves out the second check (a container made for another purpose).\n";

// The container's own error text, with what it means for the user in front of it.
std::string Explained(const std::string& text) {
  // The first match wins, and text that matches nothing is returned unchanged. The original
  // message stays in brackets so that the exact cause is not lost.
  if (text.find("Invalid root path") != std::string::npos)
    return "not a DZ container (the name must end in .dz; " + text + ")";
  // rfind with position 0 is a prefix test: the code must open the message, whereas the other
  // tests accept their words anywhere in it.
  if (text.rfind("Error5", 0) == 0 || text.rfind("Error6", 0) == 0)
    return "not a DZ container, or a damaged one (" + text + ")";
  if (text.find("Hash Code") != std::string::npos || text.find("Fail to decompressed") != std::string::npos)
    return "wrong pass phrase or damaged container (" + text + ")";
  return text;
}

// Makes "efs_gang" and "EFS GANG" the same key. The cast to unsigned char is needed because
// toupper is undefined for negative char values.
std::string Normalise(std::string s) {
  for (char& c : s) c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Type id of a name or a number; -1 when unknown.
int ParseType(const std::string& text) {
  // Text made only of digits is always taken as an id and never looked up as a name.
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const long n = std::strtol(text.c_str(), nullptr, 10);
    // The length limit turns away long digit strings whatever strtol made of them, so the cast to
    // int cannot lose bits. "07" gives 7, while "007" gives -1.
    return text.size() <= 2 && n < IMAGE_TYPE_COUNT ? static_cast<int>(n) : -1;
  }
  const std::string want = Normalise(text);
  // Only the user's text is normalised, so a table name has to be in upper case with spaces to be
  // found.
  for (const ST_IMAGE_TYPE& t : g_ImageType)
    if (want == t.pszName) return t.nType;
  return -1;
}

// Indexes the table directly, so entry n of g_ImageType must describe type n. The range check
// matters because ids also come from a container's offset table, which can hold any number.
const char* TypeName(int nType) {
  return nType >= 0 && nType < IMAGE_TYPE_COUNT ? g_ImageType[nType].pszName : "(unknown type)";
}

// On failure, error holds a complete message for Fail, path included. On success it is left alone
// and dz is open for the caller.
bool OpenContainer(C3GDZ& dz, const std::string& path, std::string& error) {
  if (dz.Open(path)) return true;
  // Busy is asked first because that state can carry error text too, and would otherwise be
  // reported as a fault in the container. Empty error text leaves only the file itself to blame,
  // hence the check whether it exists.
  if (dz.IsBusy())
    error = path + " is busy: qxdz pack is writing it; try again when it is done (" + dz.GetErrorText() + ")";
  else if (dz.GetErrorText().empty())
    error = "cannot open " + path + (qx::FileExists(path) ? "" : ": no such file");
  else
    error = path + ": " + Explained(dz.GetErrorText());
  return false;
}

int Pack(const std::vector<std::string>& args) {
  if (args.empty()) return QxdzUsage("pack needs an output file\n" + std::string(kUsage));
  dz::SWriterOptions options;
  options.strPassPhrase = qx::GetSettings().DzPassPhrase();
  std::vector<dz::SImageSource> images;
  std::set<int> types;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> const std::string* {
      if (i + 1 >= args.size()) return nullptr;
      (void)name;
      return &args[++i];
    };
    if (a == "--model") {
      const std::string* v = value("--model");
      if (!v) return QxdzUsage("--model needs a name");
      options.strModel = *v;
    } else if (a == "--version") {
      const std::string* v = value("--version");
      if (!v || v->size() != 1 || (*v)[0] < '1' || (*v)[0] > '4')
        return QxdzUsage("--version needs 1, 2, 3 or 4");
      options.nVersion = (*v)[0] - '0';
    } else if (a == "--level") {
      const std::string* v = value("--level");
      if (!v || v->size() != 1 || !std::isdigit(static_cast<unsigned char>((*v)[0])))
        return QxdzUsage("--level needs 0 to 9");
      options.nLevel = (*v)[0] - '0';
    } else if (a == "--no-encrypt") {
      options.bEncrypt = false;
    } else {
      const size_t eq = a.find('=');
      if (eq == std::string::npos) return QxdzUsage("expected TYPE=FILE, got '" + a + "'");
      const int nType = ParseType(a.substr(0, eq));
      if (nType < 0) return QxdzUsage("unknown image type '" + a.substr(0, eq) + "'");
      if (!types.insert(nType).second)
        return QxdzUsage(std::string("image type ") + TypeName(nType) + " given twice");
      const std::string file = a.substr(eq + 1);
      std::string error;
      dz::SImageSource src = dz::FileImage(nType, file, &error);
      if (!src.read) return QxdzFail(error);
      images.push_back(std::move(src));
    }
  }
  if (images.empty()) return QxdzUsage("pack needs at least one TYPE=FILE");
  dz::CDZWriter writer(options);
  if (!writer.Write(args[0], images)) return QxdzFail(writer.GetErrorText());
  return 0;
}

int List(const std::string& path) {
  C3GDZ dz;
  std::string error;
  if (!OpenContainer(dz, path, error)) return QxdzFail(error);
  std::printf("container %s: %llu bytes\n", path.c_str(),
              static_cast<unsigned long long>(dz.GetFileLength()));
  std::printf("version %d, model \"%s\", %zu sub files\n", dz.GetVersion(),
              QxdzPrintable(dz.GetModelName()).c_str(), dz.GetOffsets().size());
  std::printf("%-4s %-18s %-5s %10s %10s %12s %-9s %s\n", "id", "type", "part", "offset", "stored", "image",
              "encrypted", "name");
  CDZArchive archive(&dz);
  int rc = 0;
  for (const dz::ST_OFFSET& e : dz.GetOffsets()) {
    dz::ST_SUB_HEADER h;
    if (!archive.SeekSubHeader(e.dwOffset, &h)) {
      std::printf("%-4d %-18s %s\n", e.nIndex, TypeName(e.nIndex),
                  dz.GetErrorText().empty() ? "no sub header at this offset"
                                            : QxdzPrintable(Explained(dz.GetErrorText())).c_str());
      rc = 1;
      continue;
    }
    std::printf("%-4d %-18s %-5u %10u %10u %12u %-9s %s\n", e.nIndex, TypeName(e.nIndex), h.dwPartIndex,
                e.dwOffset, h.dwStoredSize, h.dwImageSize, h.dwEncrypted ? "yes" : "no",
                QxdzPrintable(dz::FieldText(h.szFileName)).c_str());
  }
  return rc;
}

int Verify(const std::string& path, bool digestsOnly) {
  C3GDZ dz;
  std::string error;
  if (!OpenContainer(dz, path, error)) return QxdzFail(error);
  CDZArchive archive(&dz);
  const int nVersion = dz.GetVersion();
  size_t n = 0;
  // Part numbers of each split image in table order, with the image size the first part declares.
  struct SSplit {
    uint32_t dwImageSize;
    std::vector<uint32_t> parts;
  };
  std::map<int, SSplit> splits;
  for (const dz::ST_OFFSET& e : dz.GetOffsets()) {
    dz::ST_SUB_HEADER h;
    if (!archive.SeekSubHeader(e.dwOffset, &h)) {
      if (e.dwOffset == 0 || dz.GetErrorText().empty())
        dz.SetErrorText("Error Invalid File Index in dz file");
      return QxdzFail(std::string("sub file ") + std::to_string(n) + " (" + TypeName(e.nIndex) +
                      "): " + Explained(dz.GetErrorText()));
    }
    std::string name;
    bool ok;
    if (dz::IsSplit(nVersion, h.dwImageSize)) {
      splits.try_emplace(e.nIndex, SSplit{h.dwImageSize, {}}).first->second.parts.push_back(h.dwPartIndex);
      const uint32_t p = dz::SplitPartSize(nVersion);
      const uint64_t begin = static_cast<uint64_t>(h.dwPartIndex) * p;
      const uint32_t len =
          begin > h.dwImageSize ? 0 : static_cast<uint32_t>(std::min<uint64_t>(p, h.dwImageSize - begin));
      std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max<uint32_t>(len, 1)]);
      if (begin > h.dwImageSize) {
        dz.SetErrorText("Error Part index beyond the image size");
        ok = false;
      } else {
        ok = archive.ExtractSubFilePart(e.dwOffset, name, buf.get(), len, dz::PartChunkSize(nVersion));
      }
    } else {
      uint8_t* data = nullptr;
      uint32_t size = 0;
      ok = archive.ExtractSubFile(e.dwOffset, name, &data, &size);
      delete[] data;
    }
    if (!ok)
      return QxdzFail(std::string("sub file ") + std::to_string(n) + " (" + TypeName(e.nIndex) +
                      "): " + Explained("Error Reading Sub File : " + dz.GetErrorText()));
    ++n;
  }
  // A split image must also have all its parts in ascending order along the table, as the loader takes them.
  for (const auto& [nType, split] : splits) {
    uint32_t i = 0;
    for (uint32_t p : split.parts)
      if (p == i) ++i;
    if (i < dz::PartCount(nVersion, split.dwImageSize))
      return QxdzFail(std::string(TypeName(nType)) + ": Error Reading Sub File : Error Part " +
                      std::to_string(i) + " of a split image is missing or out of order");
  }
  std::printf("%s: %zu sub files, all digests match\n", path.c_str(), n);
  if (digestsOnly) return 0;
  // Digests that match do not make a container a station can flash with.
  if (!CheckRoadImages(dz, IMAGE_MASK_HOST, error)) return QxdzFail(path + ": " + error);
  std::printf("%s: holds every image a download writes\n", path.c_str());
  return 0;
}

int Extract(const std::string& path, const std::string& dir, const std::vector<std::string>& names) {
  std::set<int> types;
  for (const std::string& name : names) {
    const int t = ParseType(name);
    if (t < 0) return QxdzUsage("unknown image type '" + name + "'");
    types.insert(t);
  }
  C3GDZ dz;
  std::string error;
  if (!OpenContainer(dz, path, error)) return QxdzFail(error);
  if (!QxdzMakeOutputDir(dir, error)) return QxdzFail(error);
  // Two images may carry the same file name; the second must not silently replace the first.
  std::set<std::string> written;
  if (types.empty())
    for (const dz::ST_OFFSET& e : dz.GetOffsets())
      if (e.nIndex >= 0 && e.nIndex < IMAGE_TYPE_COUNT) types.insert(e.nIndex);
  for (int t : types) {
    const auto& offsets = dz.GetOffsets();
    if (std::none_of(offsets.begin(), offsets.end(), [t](const dz::ST_OFFSET& e) { return e.nIndex == t; })) {
      std::printf("%-18s not in the container\n", TypeName(t));
      continue;
    }
    // An image too large for memory is written by the reader beside the path it is given.
    std::string name = dir + "/" + "container.dz";
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!dz.ReadSubFile(t, name, &data, &size)) {
      delete[] data;
      return QxdzFail(std::string(TypeName(t)) + ": " + Explained(dz.GetErrorText()));
    }
    std::unique_ptr<uint8_t[]> owned(data);
    std::string out = name;
    if (data != nullptr || size == 0) {
      if (!dz::IsPlainFileName(name))
        return QxdzFail(std::string(TypeName(t)) + ": image name is not a plain name");
      out = dir + "/" + name;
      if (qx::SameFile(out, path))
        return QxdzFail(std::string(TypeName(t)) + ": " + out + " is the container being read");
      if (!written.insert(name).second)
        return QxdzFail(std::string(TypeName(t)) + ": " + out + " was already written by another image");
      qx::CFile file;
      if (!file.Create(out) || !file.Write(data, size)) return QxdzFail("cannot write " + out);
    }
    std::printf("%-18s %10u bytes -> %s\n", TypeName(t), size, out.c_str());
  }
  return 0;
}

int Demo(const std::string& path) {
  dz::SWriterOptions options;
  options.nVersion = 4;
  options.nLevel = 1;
  options.strPassPhrase = qx::GetSettings().DzPassPhrase();
  dz::CDZWriter writer(options);
  if (!writer.Write(path, dz::DemoImages())) return QxdzFail(writer.GetErrorText());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "pack") return Pack(args);
  if (cmd == "list" && args.size() == 1) return List(args[0]);
  if (cmd == "verify" && args.size() == 1) return Verify(args[0], false);
  if (cmd == "verify" && args.size() == 2 && args[0] == "--digests-only") return Verify(args[1], true);
  if (cmd == "extract" && args.size() >= 2)
    return Extract(args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  if (cmd == "demo" && args.size() == 1) return Demo(args[0]);
  if (cmd == "efs") return EfsCommand(args);
  return QxdzUsage("unknown command or wrong arguments\n" + std::string(kUsage));
}
