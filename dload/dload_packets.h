// The download-mode requests and answers as bytes: one pure encoder per request and one decoder per
// answer, with no exchange, log or clock, so that every layout is tested on its own bytes. The command
// sets (dload_comm.cpp, dload_ex_comm.cpp, async_write.cpp) only call these, send and judge.
//
// Standard DLOAD fields are big-endian (the RAM address and length of a block, the NAND address and size
// of a program request), the handset maker's 0x31 and 0x50 fields little-endian. An encoder writes into
// the request buffer it is given and returns the request's length, 0 when the buffer is too small or a
// field does not fit its layout (nothing meaningful is left in the buffer then). A request that carries
// image bytes returns the cleared area they go into as well, so the writer copies them straight from the
// image without holding it twice. A decoder takes the answer payload (FCS removed) and returns nullopt
// when a field it needs lies outside the bytes received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Command codes.
constexpr uint8_t DLOAD_WRITE_F = 0x01;
constexpr uint8_t DLOAD_ACK_F = 0x02;
constexpr uint8_t DLOAD_NAK_F = 0x03;
constexpr uint8_t DLOAD_RESET_F = 0x0A;
constexpr uint8_t DLOAD_UNLOCK_F = 0x0B;
constexpr uint8_t DLOAD_VERREQ_F = 0x0C;
constexpr uint8_t DLOAD_VERRSP_F = 0x0D;
constexpr uint8_t DLOAD_NAND_PROGRAM_F = 0x21;
constexpr uint8_t DLOAD_NAND_FINALIZE_F = 0x22;
constexpr uint8_t DLOAD_NAND_ERASE_F = 0x24;
constexpr uint8_t DLOAD_NAND_IMAGE_INIT_F = 0x31;
constexpr uint8_t DLOAD_NAND_SEC_MODE = 0x48;
constexpr uint8_t DLOAD_QXK_CMD = 0x50;

// Sub-commands of DLOAD_QXK_CMD.
constexpr uint8_t DLOAD_QXK_SUB_GET_PARAM_CMD = 0x00;
constexpr uint8_t DLOAD_QXK_SUB_RAM_INIT_CMD = 0x01;
constexpr uint8_t DLOAD_QXK_SUB_RAM_WRITE_CMD = 0x02;
constexpr uint8_t DLOAD_QXK_SUB_RAM_PROGRAM_CMD = 0x04;
constexpr uint8_t DLOAD_QXK_SUB_H3G_FLEX_CMD = 0x06;
constexpr uint8_t DLOAD_QXK_SUB_BCPL_STATUS_CMD = 0x07;
constexpr uint8_t DLOAD_QXK_SUB_RAM_INIT_2ND_CMD = 0x0C;
constexpr uint8_t DLOAD_QXK_SUB_APPS_CMD = 0x0E;
constexpr uint8_t DLOAD_QXK_SUB_BCPE_CMD = 0x0F;
constexpr uint8_t DLOAD_QXK_SUB_ASYNC_WRITE_CMD = 0x10;
constexpr uint8_t DLOAD_QXK_SUB_COMM_MODE_CMD = 0x12;
constexpr uint8_t DLOAD_QXK_SUB_FACTORY_INFO_CMD = 0x18;

// Request lengths and areas.
constexpr size_t DLOAD_BLOCK_HEADER = 6;  // 01, RAM address 24-bit, block length 16-bit
constexpr uint32_t DLOAD_RAM_ADDR_LIMIT = 1u << 24;
constexpr size_t DLOAD_PROGRAM_LEN = 9;
constexpr size_t DLOAD_IMAGE_INIT_LEN = 5;
constexpr size_t DLOAD_UNLOCK_LEN = 9;
constexpr size_t DLOAD_RAM_INIT_LEN = 518;
constexpr size_t DLOAD_RAM_INIT_2ND_LEN = 522;
constexpr size_t DLOAD_RAM_HEADER_FIELD = 512;  // the modem header area of both RAM initialisations
constexpr size_t DLOAD_RAM_WRITE_LEN = 8200;
constexpr size_t DLOAD_RAM_WRITE_HEADER = 8;
constexpr uint32_t DLOAD_RAM_BLOCK = 8192;
constexpr size_t DLOAD_BCPE_LEN = 2050;
constexpr size_t DLOAD_BCPE_DATA = 2048;
constexpr size_t DLOAD_FACTORY_INFO_LEN = 2057;
// The two forms of a pipelined write packet (50 10): 16-bit data length and a 16-byte header, or a
// 32-bit data length and an 18-byte header in a request sent raw.
constexpr size_t DLOAD_ASYNC_LEN = 16464;
constexpr size_t DLOAD_ASYNC_HEADER = 16;
constexpr size_t DLOAD_ASYNC_NEW_LEN = 16914;
constexpr size_t DLOAD_ASYNC_NEW_HEADER = 18;

// A request that carries data: its length and the cleared area the data goes into (empty when none).
struct SDloadRequest {
  size_t len = 0;
  std::span<uint8_t> data;
};

// Requests of one code byte: DLOAD_VERREQ_F, DLOAD_RESET_F, DLOAD_NAND_FINALIZE_F, DLOAD_NAND_ERASE_F.
[[nodiscard]] size_t EncodeDloadCode(std::span<uint8_t> out, uint8_t code);
// 0B and the 8 code bytes in their stored order.
[[nodiscard]] size_t EncodeDloadUnlock(std::span<uint8_t> out, const std::array<uint8_t, 8>& code);
// 48 and the mode; 0 for a mode other than 0 (non-trusted) or 1 (trusted).
[[nodiscard]] size_t EncodeSecMode(std::span<uint8_t> out, int mode);

// The header-image request of an image type (PARTITION TBL 0x40, OEMSBL HEADER 0x44, AMSS MODEM HEADER
// 0x45, MASTER ROM 0x49): the image goes whole into a data field of `field` bytes.
struct SDloadHeaderForm {
  uint8_t code;
  size_t dataOffset;
  size_t field;
  size_t len;
  int timeoutMs;
};
// nullptr for a type sent without a header image.
const SDloadHeaderForm* DloadHeaderForm(int nType);
// The request of `form`; force sets the partition table's override byte. The data area is the first
// imageLen bytes of the field; len 0 when the image does not fit the field.
[[nodiscard]] SDloadRequest EncodeHeaderImage(std::span<uint8_t> out, const SDloadHeaderForm& form,
                                              bool force, size_t imageLen);
// The announcement of an image by its code alone (EFS GANG, PBL, QCSBL HEADER, QCSBL, H3G FLEX, FLEXIBLE
// LOGO, APPS, EFS GANG APPS); 0 for any other type.
[[nodiscard]] size_t EncodeAnnouncement(std::span<uint8_t> out, int nType);
// 31 and the image code, little-endian.
[[nodiscard]] size_t EncodeImageInit(std::span<uint8_t> out, uint32_t code);
// One block into the programmer's RAM buffer: its RAM address (24 bits) and length field; the data area
// holds the first dataLen bytes of the block, the rest stays 0. len 0 when the address needs more than 24
// bits or dataLen exceeds the block.
[[nodiscard]] SDloadRequest EncodeWriteBlock(std::span<uint8_t> out, uint32_t ramAddr, uint16_t blockLen,
                                             size_t dataLen);
// Copies the filled RAM buffer (size bytes) to NAND at nandAddr.
[[nodiscard]] size_t EncodeNandProgram(std::span<uint8_t> out, uint32_t nandAddr, uint32_t size);

// 50 and a sub-command without fields (parameters, communication mode, BCPL status, RAM program, H3G FLEX).
[[nodiscard]] size_t EncodeQxk(std::span<uint8_t> out, uint8_t sub);
// 50 0F and the first 2048 bytes of the OSBL image (data area: osblLen of them, at most 2048).
[[nodiscard]] SDloadRequest EncodeBcpe(std::span<uint8_t> out, size_t osblLen);
// 50 01: the AMSS size and its modem header (data area: headerLen bytes, at most 512).
[[nodiscard]] SDloadRequest EncodeRamInit(std::span<uint8_t> out, uint32_t imageSize, size_t headerLen);
// 50 0C: the form (0 AMSS, 2 WINCE), the image size and the modem header (headerLen bytes, at most 512).
[[nodiscard]] SDloadRequest EncodeRamInit2nd(std::span<uint8_t> out, uint32_t form, uint32_t imageSize,
                                             size_t headerLen);
// 50 02: a block of the RAM download at its image offset (data area: blockLen bytes, at most 8192). The
// request always has its full length, also for a shorter last block.
[[nodiscard]] SDloadRequest EncodeRamWrite(std::span<uint8_t> out, uint32_t offset, uint16_t blockLen);
// 50 18 with the caller's selector.
[[nodiscard]] size_t EncodeFactoryInfo(std::span<uint8_t> out, uint8_t which);

// One packet of the pipelined write (async_window.h gives its fields); the data area holds its dataLen
// bytes. len 0 when the data does not fit the form's packet, or dataLen the first form's 16-bit field.
struct SAsyncPacketFields {
  uint32_t offset;
  uint32_t dataLen;
  uint32_t seq;
  uint32_t kind;
};
[[nodiscard]] SDloadRequest EncodeAsyncPacket(std::span<uint8_t> out, bool bNewForm,
                                              const SAsyncPacketFields& f);

// ---- answers ------------------------------------------------------------------------------------------

// 0D, length n, text: the text cut to what arrived (n past the frame is not trusted). nullopt for any
// other answer or one without its length byte.
[[nodiscard]] std::optional<std::string> DecodeVersionText(std::span<const uint8_t> rsp);
// The refusal reason of a 03 answer (missing bytes read as 0); nullopt for any other answer.
struct SDloadNak {
  uint8_t msb;
  uint8_t lsb;
};
[[nodiscard]] std::optional<SDloadNak> DecodeNak(std::span<const uint8_t> rsp);

// The phone's parameter block: byte 2, bytes 35-38 (LE) and the flag bits of byte 39.
struct SDloadParams {
  uint8_t byParam = 0;
  uint32_t dwPacketParam = 0;
  uint8_t byFlags = 0;
};
[[nodiscard]] std::optional<SDloadParams> DecodeParams(std::span<const uint8_t> rsp);
// Bytes 2-5 little-endian: the communication mode (50 12) or the error number of a RAM write (50 02).
[[nodiscard]] std::optional<uint32_t> DecodeLe32At2(std::span<const uint8_t> rsp);
// Byte 2: BCPL on (50 07) or BCPL unlocked (50 0F) when 1.
[[nodiscard]] std::optional<uint8_t> DecodeVerdictByte(std::span<const uint8_t> rsp);
// The answer to either RAM initialisation: the size the phone can take (2-5) and the error number (7-10).
struct SRamInitAnswer {
  uint32_t room = 0;
  uint32_t err = 0;
};
[[nodiscard]] std::optional<SRamInitAnswer> DecodeRamInit(std::span<const uint8_t> rsp);
// The answer to 50 04: the error word (3-6) and the NAND error number (2) for the log.
struct SRamProgramAnswer {
  uint32_t word = 0;
  uint8_t nandErr = 0;
};
[[nodiscard]] std::optional<SRamProgramAnswer> DecodeRamProgram(std::span<const uint8_t> rsp);
// The answer to 50 18: status (145-148, 0 = valid), the 15 IMEI characters (2-16) and the text field
// (17-144, need not hold a NUL). Needs the whole answer up to the status.
struct SFactoryInfoAnswer {
  uint32_t status = 0;
  std::span<const uint8_t> imei;
  std::span<const uint8_t> text;
};
[[nodiscard]] std::optional<SFactoryInfoAnswer> DecodeFactoryInfo(std::span<const uint8_t> rsp);
