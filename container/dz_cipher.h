// The stream cipher of enciphered sub files: RC4 keyed with the 16-byte MD5 digest of the pass phrase.
// Each call with bFinal set restarts the key stream, so every chunk of the stored data is a message of
// its own whose key stream begins at the chunk's first byte.
#pragma once

#include <cstdint>
#include <string>

#include "platform/crypto.h"

class CDZCiper {
 public:
  explicit CDZCiper(const std::string& strPassPhrase);
  virtual ~CDZCiper();
  CDZCiper(const CDZCiper&) = delete;
  CDZCiper& operator=(const CDZCiper&) = delete;

  // Deciphers in place; returns dwCount, or 0xFFFFFFFF (bytes untouched) when there is no key.
  uint32_t Decrypt(uint8_t* pBuffer, uint32_t dwCount, bool bFinal);
  // RC4 is its own inverse; the writer enciphers with the same key stream.
  uint32_t Encrypt(uint8_t* pBuffer, uint32_t dwCount, bool bFinal) {
    return Decrypt(pBuffer, dwCount, bFinal);
  }

 private:
  qx::CRc4PassPhrase m_key;
};
