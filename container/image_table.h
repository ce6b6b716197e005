// The image type ids and the process-wide image table. The host hands the plug-in the firmware
// container once; LoadImages checks its model name and keeps every image a download needs in
// g_ImageTable for the life of the process. Downloads read the entries after loading has finished and
// take no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Image type ids: the index of both tables below, the nIndex of a container's offset table, and bit n
// of an image mask.
enum : int {
  IMAGE_BOOTLOADER = 0,
  IMAGE_BOOTCODE = 1,
  IMAGE_BOOTSHELL = 2,
  IMAGE_AMSS = 3,
  IMAGE_MEDIA = 4,
  IMAGE_MODULE = 5,
  IMAGE_EFS_GANG = 6,
  IMAGE_FACTORY = 7,
  IMAGE_PARTITION_TBL = 8,
  IMAGE_PBL = 9,
  IMAGE_QCSBL_HEADER = 10,
  IMAGE_QCSBL = 11,
  IMAGE_OEMSBL_HEADER = 12,
  IMAGE_OEMSBL = 13,
  IMAGE_AMSS_MODEM_HEADER = 14,
  IMAGE_H3G_FLEX = 15,
  IMAGE_FLEXIBLE_LOGO = 16,
  IMAGE_MASTER_ROM = 17,
  IMAGE_MASTER_ROM_MAP = 18,
  IMAGE_APPSBLHD = 19,
  IMAGE_APPSBL = 20,
  IMAGE_WINCE = 21,
  IMAGE_APPS = 22,
  IMAGE_EFS_GANG_APPS = 23,
  IMAGE_DBL = 24,
  IMAGE_FSBL = 25,
  IMAGE_OSBL = 26,
  IMAGE_DSP1 = 27,
  IMAGE_ZIMAGE_RAMDISK = 28,
  IMAGE_SYSTEM = 29,
};

constexpr int IMAGE_TYPE_COUNT = 30;
// The images a download of the host path needs: AMSS, EFS GANG, PARTITION TBL, FLEXIBLE LOGO, DBL, FSBL
// and OSBL.
constexpr unsigned int IMAGE_MASK_HOST = 0x7010148;
// Size of an entry's path field, terminator included.
constexpr int IMAGE_PATH_SIZE = 260;
// The model the containers of this plug-in are made for.
constexpr const char* IMAGE_MODEL_NAME = "QX512A";

struct ST_IMAGE_TYPE {
  int nType;
  const char* pszName;
  // Address that the flash write announces for the image.
  uint32_t dwNandAddr;
};

// Constant, indexed by type id.
extern const ST_IMAGE_TYPE g_ImageType[IMAGE_TYPE_COUNT];

struct ST_IMAGE_ENTRY {
  // 1 when the image has been loaded. A type the container lacks loads as an empty image.
  int bLoaded;
  // The image bytes (new[]), owned by the table; null with dwSize 0 for an empty image, and null with
  // dwSize above 0 for a split image so large that it was written to a file beside the container.
  uint8_t* pData;
  uint32_t dwSize;
  // Container path the image is loaded from.
  char szPath[IMAGE_PATH_SIZE];
};

extern ST_IMAGE_ENTRY g_ImageTable[IMAGE_TYPE_COUNT];
// Lock over the entries; always taken after g_csImageLoad when both are needed.
extern std::mutex g_csImageTable;
// Serialises LoadImages.
extern std::mutex g_csImageLoad;

// Path of the file holding the image of nType when the table keeps it out of memory (pData null, dwSize
// above 0: a split image written beside the container); empty otherwise.
std::string GetImageFile(int nType);
// Records that file for nType (LoadImage does it; tests). False for a type outside 0..29.
bool SetImageFile(int nType, const std::string& strPath);

// Library load: clears all entries once per process (later calls do nothing).
void InitImageTable();
// The name the library's load code uses for InitImageTable.
inline void ClearImageTable() { InitImageTable(); }
// Frees the data of one loaded entry and marks it not loaded.
void FreeImage(int nType);
// Library unload: FreeImage for every type.
void FreeImageTable();
// Frees every entry, clears the paths and forgets an earlier successful LoadImages, so that the next
// call loads again (tests; a host that wants to load another container).
void ResetImageTable();

// Copies the container path into the entry of type nType. False (entry unchanged) for a null path, a
// type outside 0..29, or a path of IMAGE_PATH_SIZE characters or more, which the field cannot hold.
[[nodiscard]] bool SetImagePath(int nType, const char* pszPath);
// SetImagePath for every type of the mask; false at the first refusal.
[[nodiscard]] bool SetImagePaths(const char* pszPath, unsigned int dwMask);

// 1 when the container at pszPath is made for this model and every image type of dwMask was loaded
// from the paths of their entries, 0 otherwise. Once it has succeeded, later calls return 1 at once
// whatever the path. A failure leaves the entries that did load in place; the next call loads only what
// is missing.
int LoadImages(const char* pszPath, unsigned int dwMask);
// 1 when the container opens and its model name, upper-cased, is this model's.
int CheckModelName(const char* pszPath);
// Loads the entry of nType from its szPath unless it is loaded.
int LoadImage(int nType);
// Reads the image of nType from the container at pszPath (a path not ending in "dz" is read whole as a
// plain file) into a new[] array. *ppData receives the array (any array it held is freed first), *pdwSize
// its size.
int LoadImageFile(const char* pszPath, uint8_t** ppData, uint32_t* pdwSize, int nType);
