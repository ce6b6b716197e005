#include "dload/dload_packets.h"

#include <algorithm>
#include <cstring>

#include "container/image_table.h"
#include "platform/bytes.h"

namespace {

// Clears the first n bytes of out; false when it cannot hold them.
bool Clear(std::span<uint8_t> out, size_t n) {
  if (out.size() < n) return false;
  std::memset(out.data(), 0, n);
  return true;
}

// Clears len bytes and starts a request of the maker's command with its sub-command.
bool Qxk(std::span<uint8_t> out, uint8_t sub, size_t len) {
  if (!Clear(out, len)) return false;
  out[0] = DLOAD_QXK_CMD;
  out[1] = sub;
  return true;
}

SDloadRequest WithData(std::span<uint8_t> out, size_t len, size_t dataOffset, size_t dataLen) {
  return SDloadRequest{len, out.subspan(dataOffset, dataLen)};
}

constexpr size_t kParamPacketOffset = 35;
constexpr size_t kParamFlagsOffset = 39;
constexpr size_t kImeiOffset = 2;
constexpr size_t kImeiLen = 15;
constexpr size_t kInfoOffset = 17;
constexpr size_t kInfoStatusOffset = 145;

}  // namespace

size_t EncodeDloadCode(std::span<uint8_t> out, uint8_t code) {
  if (!Clear(out, 1)) return 0;
  out[0] = code;
  return 1;
}

size_t EncodeDloadUnlock(std::span<uint8_t> out, const std::array<uint8_t, 8>& code) {
  if (!Clear(out, DLOAD_UNLOCK_LEN)) return 0;
  out[0] = DLOAD_UNLOCK_F;
  std::memcpy(out.data() + 1, code.data(), code.size());
  return DLOAD_UNLOCK_LEN;
}

size_t EncodeSecMode(std::span<uint8_t> out, int mode) {
  if ((mode != 0 && mode != 1) || !Clear(out, 2)) return 0;
  out[0] = DLOAD_NAND_SEC_MODE;
  out[1] = static_cast<uint8_t>(mode);
  return 2;
}

const SDloadHeaderForm* DloadHeaderForm(int nType) {
  static constexpr SDloadHeaderForm kPartition{0x40, 4, 512, 516, 70000};
  static constexpr SDloadHeaderForm kOemsblHeader{0x44, 3, 512, 515, 70000};
  static constexpr SDloadHeaderForm kModemHeader{0x45, 3, 512, 515, 3000};
  static constexpr SDloadHeaderForm kMasterRom{0x49, 9, 256, 265, 3000};
  switch (nType) {
    case IMAGE_PARTITION_TBL:
      return &kPartition;
    case IMAGE_OEMSBL_HEADER:
      return &kOemsblHeader;
    case IMAGE_AMSS_MODEM_HEADER:
      return &kModemHeader;
    case IMAGE_MASTER_ROM:
      return &kMasterRom;
    default:
      return nullptr;
  }
}

SDloadRequest EncodeHeaderImage(std::span<uint8_t> out, const SDloadHeaderForm& form, bool force,
                                size_t imageLen) {
  if (imageLen > form.field || form.dataOffset + form.field > form.len || !Clear(out, form.len)) return {};
  out[0] = form.code;
  // MASTER ROM has eight zero bytes before its field; the others a form byte 02 00.
  if (form.code != 0x49) out[1] = 0x02;
  if (form.code == 0x40) out[3] = force ? 1 : 0;
  return WithData(out, form.len, form.dataOffset, imageLen);
}

size_t EncodeAnnouncement(std::span<uint8_t> out, int nType) {
  if (!Clear(out, 5)) return 0;
  switch (nType) {
    case IMAGE_EFS_GANG:
      return EncodeImageInit(out, 0x09);
    case IMAGE_FLEXIBLE_LOGO:
      return EncodeImageInit(out, 0x15);
    case IMAGE_EFS_GANG_APPS:
      return EncodeImageInit(out, 0x0B);
    case IMAGE_PBL:
      out[0] = 0x41;
      return 1;
    case IMAGE_QCSBL_HEADER:
      out[0] = 0x42;
      return 1;
    case IMAGE_QCSBL:
      out[0] = 0x43;
      return 1;
    case IMAGE_H3G_FLEX:
      return EncodeQxk(out, DLOAD_QXK_SUB_H3G_FLEX_CMD);
    case IMAGE_APPS:
      // Only the sub-command is defined; the rest goes out as zeros rather than a former request's bytes.
      out[0] = DLOAD_QXK_CMD;
      out[1] = DLOAD_QXK_SUB_APPS_CMD;
      return 5;
    default:
      return 0;
  }
}

size_t EncodeImageInit(std::span<uint8_t> out, uint32_t code) {
  if (!Clear(out, DLOAD_IMAGE_INIT_LEN)) return 0;
  out[0] = DLOAD_NAND_IMAGE_INIT_F;
  qx::PutLe32(out.data() + 1, code);
  return DLOAD_IMAGE_INIT_LEN;
}

SDloadRequest EncodeWriteBlock(std::span<uint8_t> out, uint32_t ramAddr, uint16_t blockLen, size_t dataLen) {
  const size_t len = DLOAD_BLOCK_HEADER + blockLen;
  if (ramAddr >= DLOAD_RAM_ADDR_LIMIT || dataLen > blockLen || !Clear(out, len)) return {};
  out[0] = DLOAD_WRITE_F;
  out[1] = static_cast<uint8_t>(ramAddr >> 16);
  qx::PutBe16(out.data() + 2, static_cast<uint16_t>(ramAddr));
  qx::PutBe16(out.data() + 4, blockLen);
  return WithData(out, len, DLOAD_BLOCK_HEADER, dataLen);
}

size_t EncodeNandProgram(std::span<uint8_t> out, uint32_t nandAddr, uint32_t size) {
  if (!Clear(out, DLOAD_PROGRAM_LEN)) return 0;
  out[0] = DLOAD_NAND_PROGRAM_F;
  qx::PutBe32(out.data() + 1, nandAddr);
  qx::PutBe32(out.data() + 5, size);
  return DLOAD_PROGRAM_LEN;
}

size_t EncodeQxk(std::span<uint8_t> out, uint8_t sub) { return Qxk(out, sub, 2) ? 2 : 0; }

SDloadRequest EncodeBcpe(std::span<uint8_t> out, size_t osblLen) {
  if (osblLen > DLOAD_BCPE_DATA || !Qxk(out, DLOAD_QXK_SUB_BCPE_CMD, DLOAD_BCPE_LEN)) return {};
  return WithData(out, DLOAD_BCPE_LEN, 2, osblLen);
}

SDloadRequest EncodeRamInit(std::span<uint8_t> out, uint32_t imageSize, size_t headerLen) {
  if (headerLen > DLOAD_RAM_HEADER_FIELD || !Qxk(out, DLOAD_QXK_SUB_RAM_INIT_CMD, DLOAD_RAM_INIT_LEN))
    return {};
  qx::PutLe32(out.data() + 2, imageSize);
  return WithData(out, DLOAD_RAM_INIT_LEN, 6, headerLen);
}

SDloadRequest EncodeRamInit2nd(std::span<uint8_t> out, uint32_t form, uint32_t imageSize, size_t headerLen) {
  if (headerLen > DLOAD_RAM_HEADER_FIELD || !Qxk(out, DLOAD_QXK_SUB_RAM_INIT_2ND_CMD, DLOAD_RAM_INIT_2ND_LEN))
    return {};
  qx::PutLe32(out.data() + 2, form);
  qx::PutLe32(out.data() + 6, imageSize);
  return WithData(out, DLOAD_RAM_INIT_2ND_LEN, 10, headerLen);
}

SDloadRequest EncodeRamWrite(std::span<uint8_t> out, uint32_t offset, uint16_t blockLen) {
  if (blockLen > DLOAD_RAM_BLOCK || !Qxk(out, DLOAD_QXK_SUB_RAM_WRITE_CMD, DLOAD_RAM_WRITE_LEN)) return {};
  qx::PutLe32(out.data() + 2, offset);
  qx::PutLe16(out.data() + 6, blockLen);
  return WithData(out, DLOAD_RAM_WRITE_LEN, DLOAD_RAM_WRITE_HEADER, blockLen);
}

size_t EncodeFactoryInfo(std::span<uint8_t> out, uint8_t which) {
  if (!Qxk(out, DLOAD_QXK_SUB_FACTORY_INFO_CMD, DLOAD_FACTORY_INFO_LEN)) return 0;
  out[2] = which;
  return DLOAD_FACTORY_INFO_LEN;
}

SDloadRequest EncodeAsyncPacket(std::span<uint8_t> out, bool bNewForm, const SAsyncPacketFields& f) {
  const size_t len = bNewForm ? DLOAD_ASYNC_NEW_LEN : DLOAD_ASYNC_LEN;
  const size_t header = bNewForm ? DLOAD_ASYNC_NEW_HEADER : DLOAD_ASYNC_HEADER;
  if (f.dataLen > len - header || !Qxk(out, DLOAD_QXK_SUB_ASYNC_WRITE_CMD, len)) return {};
  qx::PutLe32(out.data() + 2, f.offset);
  size_t p = 6;
  if (bNewForm) {
    qx::PutLe32(out.data() + p, f.dataLen);
    p += 4;
  } else {
    qx::PutLe16(out.data() + p, static_cast<uint16_t>(f.dataLen));
    p += 2;
  }
  qx::PutLe32(out.data() + p, f.seq);
  qx::PutLe32(out.data() + p + 4, f.kind);
  return WithData(out, len, header, f.dataLen);
}

// ---- answers ------------------------------------------------------------------------------------------

std::optional<std::string> DecodeVersionText(std::span<const uint8_t> rsp) {
  if (rsp.size() < 2 || rsp[0] != DLOAD_VERRSP_F) return std::nullopt;
  const size_t n = std::min<size_t>(rsp[1], rsp.size() - 2);
  return std::string(reinterpret_cast<const char*>(rsp.data() + 2), n);
}

std::optional<SDloadNak> DecodeNak(std::span<const uint8_t> rsp) {
  if (rsp.empty() || rsp[0] != DLOAD_NAK_F) return std::nullopt;
  return SDloadNak{rsp.size() > 1 ? rsp[1] : uint8_t{0}, rsp.size() > 2 ? rsp[2] : uint8_t{0}};
}

std::optional<SDloadParams> DecodeParams(std::span<const uint8_t> rsp) {
  // An answer too short for the whole block is no parameter block.
  if (!qx::InBounds(rsp.size(), kParamFlagsOffset, 1)) return std::nullopt;
  SDloadParams p;
  p.byParam = rsp[2];
  p.dwPacketParam = qx::GetLe32(rsp.data() + kParamPacketOffset);
  p.byFlags = rsp[kParamFlagsOffset];
  return p;
}

std::optional<uint32_t> DecodeLe32At2(std::span<const uint8_t> rsp) {
  if (!qx::InBounds(rsp.size(), 2, 4)) return std::nullopt;
  return qx::GetLe32(rsp.data() + 2);
}

std::optional<uint8_t> DecodeVerdictByte(std::span<const uint8_t> rsp) {
  if (!qx::InBounds(rsp.size(), 2, 1)) return std::nullopt;
  return rsp[2];
}

std::optional<SRamInitAnswer> DecodeRamInit(std::span<const uint8_t> rsp) {
  if (!qx::InBounds(rsp.size(), 7, 4)) return std::nullopt;
  return SRamInitAnswer{qx::GetLe32(rsp.data() + 2), qx::GetLe32(rsp.data() + 7)};
}

std::optional<SRamProgramAnswer> DecodeRamProgram(std::span<const uint8_t> rsp) {
  if (!qx::InBounds(rsp.size(), 3, 4)) return std::nullopt;
  return SRamProgramAnswer{qx::GetLe32(rsp.data() + 3), rsp[2]};
}

std::optional<SFactoryInfoAnswer> DecodeFactoryInfo(std::span<const uint8_t> rsp) {
  if (!qx::InBounds(rsp.size(), kInfoStatusOffset, 4)) return std::nullopt;
  SFactoryInfoAnswer a;
  a.status = qx::GetLe32(rsp.data() + kInfoStatusOffset);
  a.imei = rsp.subspan(kImeiOffset, kImeiLen);
  a.text = rsp.subspan(kInfoOffset, kInfoStatusOffset - kInfoOffset);
  return a;
}
