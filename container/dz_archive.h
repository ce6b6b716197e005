// Opening and validating a DZ container (C3GDZ) and the short-lived worker (CDZArchive) that reads and
// checks its headers and turns a stored sub file back into image bytes. Every failed check returns false
// and leaves one error text in the C3GDZ, outer steps wrapping the inner text; nothing is thrown for bad
// input.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "container/dz_format.h"
#include "platform/file.h"

class CDZCiper;

class C3GDZ {
 public:
  C3GDZ();
  virtual ~C3GDZ();
  C3GDZ(const C3GDZ&) = delete;
  C3GDZ& operator=(const C3GDZ&) = delete;

  // Opens the container and checks its offset table, then its main header. A missing file fails with
  // an empty error text. After a failure the object is closed.
  bool Open(const std::string& strPath);
  bool Close();
  bool IsOpen() const { return m_bOpened; }
  // The last Open failed because a writer (qxdz pack) holds the file; readers share it with each other.
  bool IsBusy() const { return m_bBusy; }
  std::string GetModelName() const { return dz::FieldText(m_MainHeader.szModelName); }
  void SetErrorText(const std::string& strText) { m_strError = strText; }
  const std::string& GetErrorText() const { return m_strError; }

  // Reads the image of type nType. strName carries the container path in and the image's name out (for
  // an image written to a file: that file's path). *pdwSize is added to, so callers clear it first. A type
  // the container does not hold gives true with *ppData and *pdwSize untouched. A split image of versions
  // 3 and 4 above MAX_IMAGE_IN_MEMORY bytes goes to a file beside the container; *ppData is then null.
  bool ReadSubFile(int nType, std::string& strName, uint8_t** ppData, uint32_t* pdwSize);

  int GetVersion() const { return m_nVersion; }
  const std::list<dz::ST_OFFSET>& GetOffsets() const { return m_listOffset; }
  const dz::ST_MAIN_HEADER& GetMainHeader() const { return m_MainHeader; }
  uint64_t GetFileLength() const { return m_qwLength; }

 private:
  friend class CDZArchive;

  bool ReadSplitImage(int nType, std::list<dz::ST_OFFSET>::const_iterator first, uint32_t dwImageSize,
                      std::string& strName, uint8_t** ppData, uint32_t* pdwSize);

  bool m_bOpened = false;
  bool m_bBusy = false;
  qx::CFile m_file;
  int m_nVersion = 0;
  std::list<dz::ST_OFFSET> m_listOffset;
  dz::ST_MAIN_HEADER m_MainHeader{};
  std::string m_strError;
  std::string m_strPath;
  uint64_t m_qwLength = 0;
};

class CDZArchive {
 public:
  explicit CDZArchive(C3GDZ* pOwner);
  virtual ~CDZArchive();
  CDZArchive(const CDZArchive&) = delete;
  CDZArchive& operator=(const CDZArchive&) = delete;

  bool ReadMainHeader(dz::ST_MAIN_HEADER* pHeader);
  // Fills *pTable with the L table bytes (count, entries, size word).
  bool ReadOffsetTable(std::vector<uint8_t>* pTable);
  // Reads at the owner's current file position and keeps abImageHash for the image digest check.
  bool ReadSubHeader(dz::ST_SUB_HEADER* pHeader);
  bool SeekSubHeader(uint32_t dwOffset, dz::ST_SUB_HEADER* pHeader);
  bool CheckImageHash(const uint8_t* pData, size_t nCount, dz::Digest* pDigest);
  bool GetMD5(const uint8_t* pData, size_t nCount, dz::Digest* pDigest);

  // A fresh, empty temporary file in m_tempFile. It has no name in the temporary folder, so deciphered
  // data never outlives the process, also when the process is killed.
  bool MakeTempFile();
  // Inflates the gzip file into pDest (at most dwCapacity bytes) and checks the image digest. With bExact
  // the stream must fill dwCapacity exactly; otherwise it may be shorter but not empty. A stream that
  // inflates past dwCapacity fails. *pdwCount receives the count.
  bool Decompress(const qx::CFile& gzFile, uint8_t* pDest, uint32_t dwCapacity, bool bExact,
                  uint32_t* pdwCount);
  // An image stored whole: *ppData receives a new[] buffer with the image, *pdwSize its size.
  bool ExtractSubFile(uint32_t dwOffset, std::string& strName, uint8_t** ppData, uint32_t* pdwSize);
  // One part of a split image, inflated into pDest, which holds exactly dwPartSize bytes; the part must
  // have that size.
  bool ExtractSubFilePart(uint32_t dwOffset, std::string& strName, uint8_t* pDest, uint32_t dwPartSize,
                          uint32_t dwChunk);

  int m_nVersion = 0;
  dz::Digest m_abImageHash{};
  qx::CFile m_tempFile;

 private:
  // Steps shared by both extractions: read the sub header at dwOffset and copy its stored data,
  // deciphered in chunks of dwChunk bytes, into the temporary file m_tempFile.
  bool CopyStoredData(uint32_t dwOffset, uint32_t dwChunk, std::string& strName, dz::ST_SUB_HEADER* pHeader);
  void SetError(const std::string& strText) { m_pOwner->SetErrorText(strText); }

  C3GDZ* m_pOwner;
  CDZCiper* m_pCiper = nullptr;
};
