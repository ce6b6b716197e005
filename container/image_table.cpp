/*
 * Fills and guards the table of firmware images. Paths are stored in the entries first; LoadImages
 * then checks the model name of the container it is given and calls LoadImage for the selected
 * types, which reads each from the path in its own entry. The bytes end up in an array the entry
 * owns or, for a large image, in a file whose name is kept beside the table. FreeImage keeps the
 * path, so LoadImage can fetch that type again, while LoadImages loads again after a success only
 * once ResetImageTable has run.
 */
#include "container/image_table.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "container/dz_archive.h"
#include "log/st_log_file.h"
#include "platform/file.h"

// Code indexes this array by type id without searching nType, so each row must stand at the
// position its id gives.
const ST_IMAGE_TYPE g_ImageType[IMAGE_TYPE_COUNT] = {
    {0, "BOOTLOADER", 0xFFFF0000},
    {1, "BOOTCODE", 0x00000000},
    {2, "BOOTSHELL", 0x00000000},
    {3, "AMSS", 0x00030000},
    {4, "MEDIA", 0x00000001},
    {5, "MODULE", 0x00000001},
    {6, "EFS GANG", 0x01400000},
    {7, "FACTORY", 0xFFFFFFFF},
    {8, "PARTITION TBL", 0x00000001},
    {9, "PBL", 0x00000001},
    {10, "QCSBL HEADER", 0x00000001},
    {11, "QCSBL", 0x00000001},
    {12, "OEMSBL HEADER", 0x00000001},
    {13, "OEMSBL", 0x00000001},
    {14, "AMSS MODEM HEADER", 0x00000001},
    {15, "H3G FLEX", 0x56696E63},
    {16, "FLEXIBLE LOGO", 0x00010000},
    {17, "MASTER ROM", 0xFFFFFFFE},
    {18, "MASTER ROM MAP", 0xFFFFFFFD},
    {19, "APPSBLHD", 0x00000001},
    {20, "APPSBL", 0x00000001},
    {21, "WINCE", 0x00000001},
    {22, "APPS", 0x00000001},
    {23, "EFS GANG APPS", 0x00000001},
    {24, "DBL", 0x00000001},
    {25, "FSBL", 0x00000001},
    {26, "OSBL", 0x00000001},
    {27, "DSP1", 0x00000001},
    {28, "ZIMAGE_RAMDISK", 0x00000001},
    {29, "SYSTEM", 0x00000001},
};

ST_IMAGE_ENTRY g_ImageTable[IMAGE_TYPE_COUNT];
std::mutex g_csImageTable;
std::mutex g_csImageLoad;

namespace {

// Beside the entries, under g_csImageTable: the files of images kept out of memory.
std::string g_strImageFile[IMAGE_TYPE_COUNT];

// LoadImageFile that also reports the file a large image was written to.
int LoadImageFileTo(const char* pszPath, uint8_t** ppData, uint32_t* pdwSize, int nType,
                    std::string* pImageFile);

// This flag is guarded by g_csImageTable, the next one by g_csImageLoad.
bool g_bImageTableInit = false;
bool g_bImagesLoaded = false;

// The fixed order in which LoadImages visits the mask bits; 15 comes before 14.
constexpr int kLoadOrder[] = {8, 9, 10, 11, 12, 13, 15, 14, 3, 4, 5, 6, 16, 24, 25, 26};

// Looks at the last two letters only, in either case and without asking for a dot: "a.DZ" and
// "adz" both count as containers.
bool EndsWithDz(const char* pszPath) {
  const size_t n = std::strlen(pszPath);
  return n >= 2 && std::tolower(static_cast<unsigned char>(pszPath[n - 2])) == 'd' &&
         std::tolower(static_cast<unsigned char>(pszPath[n - 1])) == 'z';
}

// The caller holds g_csImageTable, and e must be an element of g_ImageTable because its address
// gives the index of the file name. Only the name is forgotten; the file itself stays on disk.
void ClearEntry(ST_IMAGE_ENTRY& e, bool bPath) {
  g_strImageFile[&e - g_ImageTable].clear();
  delete[] e.pData;
  e.pData = nullptr;
  e.dwSize = 0;
  e.bLoaded = 0;
  if (bPath) std::memset(e.szPath, 0, sizeof e.szPath);
}

const char* const kOpenFailed =
    "Open DZ File Failed. Check if the DZ file is located where you select the directory";

// The reason goes to the log too: without it a refused container cannot be told from a missing one.
void LogOpenFailure(const C3GDZ& dz) {
  Trace(GetLogFile(), "%s", kOpenFailed);
  if (!dz.GetErrorText().empty()) Trace(GetLogFile(), "DZ : %s", dz.GetErrorText().c_str());
}

}  // namespace

void InitImageTable() {
  std::lock_guard<std::mutex> lock(g_csImageTable);
  // A second pass would set pData to null without freeing it and leak the loaded images.
  if (g_bImageTableInit) return;
  g_bImageTableInit = true;
  for (ST_IMAGE_ENTRY& e : g_ImageTable) {
    e.bLoaded = 0;
    e.pData = nullptr;
    e.dwSize = 0;
    std::memset(e.szPath, 0, sizeof e.szPath);
  }
}

void FreeImage(int nType) {
  if (nType < 0 || nType >= IMAGE_TYPE_COUNT) return;
  std::lock_guard<std::mutex> lock(g_csImageTable);
  if (g_ImageTable[nType].bLoaded == 1) ClearEntry(g_ImageTable[nType], false);
}

void FreeImageTable() {
  for (int nType = 0; nType < IMAGE_TYPE_COUNT; ++nType) FreeImage(nType);
}

void ResetImageTable() {
  std::lock_guard<std::mutex> load(g_csImageLoad);
  std::lock_guard<std::mutex> table(g_csImageTable);
  for (ST_IMAGE_ENTRY& e : g_ImageTable) ClearEntry(e, true);
  // Counts as initialised from here on, so a later InitImageTable cannot wipe the pointers of
  // images loaded after the reset.
  g_bImageTableInit = true;
  g_bImagesLoaded = false;
}

bool SetImagePath(int nType, const char* pszPath) {
  if (pszPath == nullptr || nType < 0 || nType >= IMAGE_TYPE_COUNT) return false;
  const size_t n = std::strlen(pszPath);
  if (n >= static_cast<size_t>(IMAGE_PATH_SIZE)) return false;
  std::lock_guard<std::mutex> lock(g_csImageTable);
  std::memset(g_ImageTable[nType].szPath, 0, IMAGE_PATH_SIZE);
  std::memcpy(g_ImageTable[nType].szPath, pszPath, n);
  return true;
}

std::string GetImageFile(int nType) {
  if (nType < 0 || nType >= IMAGE_TYPE_COUNT) return {};
  std::lock_guard<std::mutex> lock(g_csImageTable);
  return g_strImageFile[nType];
}

bool SetImageFile(int nType, const std::string& strPath) {
  if (nType < 0 || nType >= IMAGE_TYPE_COUNT) return false;
  std::lock_guard<std::mutex> lock(g_csImageTable);
  g_strImageFile[nType] = strPath;
  return true;
}

// The path is the same for each type, so a refusal comes at the first selected one, before an
// entry has changed. With an empty mask nothing is checked and the result is true.
bool SetImagePaths(const char* pszPath, unsigned int dwMask) {
  for (int nType = 0; nType < IMAGE_TYPE_COUNT; ++nType)
    if ((dwMask & (1u << nType)) && !SetImagePath(nType, pszPath)) return false;
  return true;
}

int LoadImages(const char* pszPath, unsigned int dwMask) {
  std::lock_guard<std::mutex> lock(g_csImageLoad);
  if (g_bImagesLoaded) return 1;
  if (pszPath == nullptr || !CheckModelName(pszPath)) return 0;
  int bResult = 1;
  // The mask only selects from kLoadOrder, so a new type needs a place there before its bit has an
  // effect. IMAGE_MASK_HOST has bits 3, 6, 8, 16, 24, 25 and 26 and loads 8, 3, 6, 16, 24, 25, 26;
  // the first failure ends the loop.
  for (int nType : kLoadOrder) {
    if (!bResult) break;
    if (dwMask & (1u << nType)) bResult = LoadImage(nType);
  }
  g_bImagesLoaded = bResult != 0;
  return bResult;
}

int CheckModelName(const char* pszPath) {
  if (pszPath == nullptr) return 0;
  std::string strModel;
  {
    C3GDZ dz;
    if (!dz.Open(pszPath)) {
      LogOpenFailure(dz);
      return 0;
    }
    strModel = dz.GetModelName();
    dz.Close();
  }
  std::transform(strModel.begin(), strModel.end(), strModel.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (strModel == IMAGE_MODEL_NAME) {
    Trace(GetLogFile(), "DLL[%s]Model NAME match. DZ file: %s", IMAGE_MODEL_NAME, strModel.c_str());
    return 1;
  }
  Trace(GetLogFile(), "DLL[%s]Model NAME dosen't match. DZ file: %s", IMAGE_MODEL_NAME, strModel.c_str());
  return 0;
}

int LoadImage(int nType) {
  if (nType < 0 || nType >= IMAGE_TYPE_COUNT) return 0;
  int bResult;
  std::string strPath;
  {
    // Held through the whole read, so other table calls wait until the image is in place and
    // cannot see a half-filled entry.
    std::lock_guard<std::mutex> lock(g_csImageTable);
    ST_IMAGE_ENTRY& e = g_ImageTable[nType];
    strPath.assign(e.szPath, strnlen(e.szPath, sizeof e.szPath));
    bResult = e.bLoaded != 0
                  ? 1
                  : LoadImageFileTo(strPath.c_str(), &e.pData, &e.dwSize, nType, &g_strImageFile[nType]);
    Trace(GetLogFile(), "Type : %02d, pAddress 0x%08" PRIxPTR " Size %u", nType,
          reinterpret_cast<uintptr_t>(e.pData), e.dwSize);
    e.bLoaded = bResult;
  }
  if (!bResult) Trace(GetLogFile(), "Type : %d, Not Found : %s", nType, strPath.c_str());
  return bResult;
}

int LoadImageFile(const char* pszPath, uint8_t** ppData, uint32_t* pdwSize, int nType) {
  return LoadImageFileTo(pszPath, ppData, pdwSize, nType, nullptr);
}

namespace {

// On success the outputs tell three cases apart: an array with its size, null with 0 for an empty
// container image, or null with a size above 0 when the image went to a file. *ppData must come in
// as null or a new[] array, since it is deleted here.
int LoadImageFileTo(const char* pszPath, uint8_t** ppData, uint32_t* pdwSize, int nType,
                    std::string* pImageFile) {
  if (pImageFile) pImageFile->clear();
  if (pszPath == nullptr || ppData == nullptr || pdwSize == nullptr || nType < 0 || nType >= IMAGE_TYPE_COUNT)
    return 0;
  *pdwSize = 0;
  if (!EndsWithDz(pszPath)) {
    // A plain image file, read whole.
    qx::CFile file;
    if (!file.OpenRead(pszPath)) return 0;
    const int64_t len = file.Length();
    if (len < 0 || static_cast<uint64_t>(len) > UINT32_MAX) return 0;
    // Freed only once the new file is open and its length fits 32 bits. An empty plain file still
    // gets a one-byte array, so its pointer is not null although its size is 0.
    delete[] * ppData;
    *ppData = new (std::nothrow) uint8_t[static_cast<size_t>(std::max<int64_t>(len, 1))];
    if (*ppData == nullptr || file.Read(*ppData, static_cast<size_t>(len)) != len) {
      delete[] * ppData;
      *ppData = nullptr;
      *pdwSize = 0;
      return 0;
    }
    *pdwSize = static_cast<uint32_t>(len);
    return 1;
  }
  C3GDZ dz;
  if (!dz.Open(pszPath)) {
    LogOpenFailure(dz);
    return 0;
  }
  *pdwSize = 0;
  // Cleared before the read, because a null pointer afterwards is what marks an image kept out of
  // memory.
  delete[] * ppData;
  *ppData = nullptr;
  std::string strName = pszPath;
  const bool bOk = dz.ReadSubFile(nType, strName, ppData, pdwSize);
  dz.Close();
  if (!bOk) {
    Trace(GetLogFile(), "Type : %s, Read Failed : %s", g_ImageType[nType].pszName, dz.GetErrorText().c_str());
    return 0;
  }
  Trace(GetLogFile(), "Type : %s, size : %d", g_ImageType[nType].pszName, static_cast<int>(*pdwSize));
  // ReadSubFile names the file it wrote a large image to.
  if (pImageFile && *ppData == nullptr && *pdwSize > 0) *pImageFile = strName;
  return 1;
}

}  // namespace
