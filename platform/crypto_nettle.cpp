// MD5 and RC4 through Nettle.
#include <nettle/arcfour.h>
#include <nettle/md5.h>

#include <cstring>

#include "platform/crypto.h"

namespace qx {

struct CMd5::State {
  md5_ctx ctx;
};

CMd5::CMd5() : m_state(std::make_unique<State>()) { md5_init(&m_state->ctx); }
CMd5::~CMd5() = default;

void CMd5::Update(const void* p, size_t n) {
  // A zero length never reaches Nettle, so p may be null when n is 0.
  if (n != 0) md5_update(&m_state->ctx, n, static_cast<const uint8_t*>(p));
}

Md5Digest CMd5::Final() {
  Md5Digest d;
  // Nettle's md5_digest also resets the context, so no md5_init is needed before the next message.
  md5_digest(&m_state->ctx, d.size(), d.data());
  return d;
}

struct CRc4PassPhrase::State {
  // Key schedule right after keying, copied back to restart the stream without keying again.
  arcfour_ctx initial;
  arcfour_ctx ctx;
};

CRc4PassPhrase::CRc4PassPhrase(const std::string& strPassPhrase) : m_state(std::make_unique<State>()) {
  Md5Digest key = Md5Of(strPassPhrase.data(), strPassPhrase.size());
  arcfour_set_key(&m_state->initial, key.size(), key.data());
  key.fill(0);
  m_state->ctx = m_state->initial;
}

CRc4PassPhrase::~CRc4PassPhrase() { std::memset(m_state.get(), 0, sizeof *m_state); }

// arcfour_set_key reports no failure, so a constructed object is always keyed.
bool CRc4PassPhrase::HasKey() const { return true; }

bool CRc4PassPhrase::Crypt(uint8_t* p, uint32_t n, bool bFinal) {
  // Null with n of 0 passes, so such a call can still restart the stream through bFinal.
  if (p == nullptr && n != 0) return false;
  // This advances ctx: without bFinal, calls of 10 and 6 bytes give the same result as one of 16.
  if (n != 0) arcfour_crypt(&m_state->ctx, n, p, p);
  if (bFinal) m_state->ctx = m_state->initial;
  return true;
}

}  // namespace qx
