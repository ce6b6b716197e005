// What both crypto twins (crypto_nettle.cpp, crypto_win32.cpp) build on CMd5 alike.
#include "platform/crypto.h"

namespace qx {

Md5Digest Md5Of(const void* p, size_t n) {
  CMd5 md5;
  md5.Update(p, n);
  return md5.Final();
}

}  // namespace qx
