#include "container/dz_cipher.h"

#include <nettle/md5.h>

#include <cstring>

CDZCiper::CDZCiper(const std::string& strPassPhrase) {
  md5_ctx md5;
  md5_init(&md5);
  md5_update(&md5, strPassPhrase.size(), reinterpret_cast<const uint8_t*>(strPassPhrase.data()));
  uint8_t abKey[MD5_DIGEST_SIZE];
  md5_digest(&md5, sizeof abKey, abKey);
  arcfour_set_key(&m_initial, sizeof abKey, abKey);
  std::memset(abKey, 0, sizeof abKey);
  m_ctx = m_initial;
  m_hKey = true;
}

CDZCiper::~CDZCiper() {
  std::memset(&m_initial, 0, sizeof m_initial);
  std::memset(&m_ctx, 0, sizeof m_ctx);
}

uint32_t CDZCiper::Decrypt(uint8_t* pBuffer, uint32_t dwCount, bool bFinal) {
  if (!m_hKey || (pBuffer == nullptr && dwCount != 0)) return 0xFFFFFFFF;
  if (dwCount != 0) arcfour_crypt(&m_ctx, dwCount, pBuffer, pBuffer);
  if (bFinal) m_ctx = m_initial;
  return dwCount;
}
