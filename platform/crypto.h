// MD5 and RC4 for the firmware container. Linux: Nettle (crypto_nettle.cpp). Windows: CryptoAPI with the
// "Microsoft Enhanced Cryptographic Provider v1.0" (crypto_win32.cpp), as the container's own tooling on
// that system uses it. Both give the same bytes; the Windows test checks them against known vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qx {

using Md5Digest = std::array<uint8_t, 16>;

class CMd5 {
 public:
  CMd5();
  ~CMd5();
  CMd5(const CMd5&) = delete;
  CMd5& operator=(const CMd5&) = delete;

  void Update(const void* p, size_t n);
  // The digest of everything updated so far; the object starts over afterwards.
  Md5Digest Final();

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

Md5Digest Md5Of(const void* p, size_t n);

// RC4 keyed with the MD5 digest of a pass phrase (128-bit key). Decrypt with bFinal set restarts the key
// stream after the call, so each such call deciphers a message of its own.
class CRc4PassPhrase {
 public:
  explicit CRc4PassPhrase(const std::string& strPassPhrase);
  ~CRc4PassPhrase();
  CRc4PassPhrase(const CRc4PassPhrase&) = delete;
  CRc4PassPhrase& operator=(const CRc4PassPhrase&) = delete;

  // False when the platform refused the key (the object then deciphers nothing).
  bool HasKey() const;
  // In place; false (bytes untouched) without a key or when the platform refuses.
  [[nodiscard]] bool Crypt(uint8_t* p, uint32_t n, bool bFinal);

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace qx
