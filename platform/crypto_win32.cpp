// MD5 and RC4 through CryptoAPI. The provider is acquired as a verify context (no key container is
// created or touched). The RC4 key is derived from the pass phrase's MD5 hash with a 128-bit length and
// no salt, which makes the key the 16-byte digest itself: the same key stream as the Linux build.
// clang-format off
// windows.h before the other system headers, which need its types.
#include <windows.h>
// clang-format on

#include <wincrypt.h>

#include <cstring>

#include "platform/crypto.h"

namespace qx {
namespace {

constexpr const char* kProvider = "Microsoft Enhanced Cryptographic Provider v1.0";

HCRYPTPROV AcquireProvider() {
  HCRYPTPROV h = 0;
  if (!CryptAcquireContextA(&h, nullptr, kProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
  return h;
}

}  // namespace

struct CMd5::State {
  HCRYPTPROV hProv = 0;
  HCRYPTHASH hHash = 0;
  void Start() {
    if (hProv != 0 && !CryptCreateHash(hProv, CALG_MD5, 0, 0, &hHash)) hHash = 0;
  }
  void Stop() {
    if (hHash != 0) CryptDestroyHash(hHash);
    hHash = 0;
  }
};

CMd5::CMd5() : m_state(std::make_unique<State>()) {
  m_state->hProv = AcquireProvider();
  m_state->Start();
}

CMd5::~CMd5() {
  m_state->Stop();
  if (m_state->hProv != 0) CryptReleaseContext(m_state->hProv, 0);
}

void CMd5::Update(const void* p, size_t n) {
  const auto* b = static_cast<const BYTE*>(p);
  // CryptHashData takes a 32-bit count; a failure leaves no hash, and Final then gives a zero digest,
  // which no container's digest matches.
  while (n > 0 && m_state->hHash != 0) {
    const DWORD k = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!CryptHashData(m_state->hHash, b, k, 0)) m_state->Stop();
    b += k;
    n -= k;
  }
}

Md5Digest CMd5::Final() {
  Md5Digest d{};
  DWORD len = static_cast<DWORD>(d.size());
  if (m_state->hHash == 0 || !CryptGetHashParam(m_state->hHash, HP_HASHVAL, d.data(), &len, 0) ||
      len != d.size())
    d.fill(0);
  m_state->Stop();
  m_state->Start();
  return d;
}

struct CRc4PassPhrase::State {
  HCRYPTPROV hProv = 0;
  HCRYPTHASH hHash = 0;
  HCRYPTKEY hKey = 0;
};

CRc4PassPhrase::CRc4PassPhrase(const std::string& strPassPhrase) : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.hProv = AcquireProvider();
  if (s.hProv == 0) return;
  if (!CryptCreateHash(s.hProv, CALG_MD5, 0, 0, &s.hHash)) {
    s.hHash = 0;
    return;
  }
  if (!CryptHashData(s.hHash, reinterpret_cast<const BYTE*>(strPassPhrase.data()),
                     static_cast<DWORD>(strPassPhrase.size()), 0))
    return;
  if (!CryptDeriveKey(s.hProv, CALG_RC4, s.hHash, 128u << 16, &s.hKey)) s.hKey = 0;
}

CRc4PassPhrase::~CRc4PassPhrase() {
  State& s = *m_state;
  if (s.hKey != 0) CryptDestroyKey(s.hKey);
  if (s.hHash != 0) CryptDestroyHash(s.hHash);
  if (s.hProv != 0) CryptReleaseContext(s.hProv, 0);
}

bool CRc4PassPhrase::HasKey() const { return m_state->hKey != 0; }

bool CRc4PassPhrase::Crypt(uint8_t* p, uint32_t n, bool bFinal) {
  if (m_state->hKey == 0 || (p == nullptr && n != 0)) return false;
  DWORD len = n;
  uint8_t dummy = 0;
  return CryptDecrypt(m_state->hKey, 0, bFinal ? TRUE : FALSE, 0, n != 0 ? p : &dummy, &len) && len == n;
}

}  // namespace qx
