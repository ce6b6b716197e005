// Parses arbitrary bytes as each EFS2 answer: a parser either fails or reads only inside the frame, and an
// entry name never holds more than the frame's bytes after its fixed fields.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "efs/efs_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  const std::span<const uint8_t> rsp(buf.get(), size);
  int errNo = 0;
  (void)ParseEfsErrNoRsp(rsp, errNo);
  SEfsOpenRsp open;
  (void)ParseEfsOpenRsp(rsp, open);
  SEfsWriteRsp write;
  (void)ParseEfsWriteRsp(rsp, write);
  SEfsReadDirRsp dir;
  if (ParseEfsReadDirRsp(rsp, dir) && dir.nErrNo == 0) {
    if (size < 40 || dir.stat.strName.size() > size - 40) std::abort();
    if (dir.stat.strName.find('\0') != std::string::npos) std::abort();
  }
  EfsFileStat st;
  if (ParseEfsStatRsp(rsp, errNo, st) && errNo == 0 && size < 32) std::abort();
  return 0;
}
