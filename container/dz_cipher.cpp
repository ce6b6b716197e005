/*
 * Reports the key object's success flag as the byte count, or 0xFFFFFFFF on failure.
 */
#include "container/dz_cipher.h"

CDZCiper::CDZCiper(const std::string& strPassPhrase) : m_key(strPassPhrase) {}

CDZCiper::~CDZCiper() = default;

uint32_t CDZCiper::Decrypt(uint8_t* pBuffer, uint32_t dwCount, bool bFinal) {
  return m_key.Crypt(pBuffer, dwCount, bFinal) ? dwCount : 0xFFFFFFFF;
}
