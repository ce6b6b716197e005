// What the phone's boot loader and NAND programmer know of the DLOAD command set: command and response
// codes, refusal reasons, the request lengths (needed to find the end of a raw frame), the image codes
// and the NAND addresses the host writes each image to, and the layouts of the answers. The server in
// dload_server.cpp is the one user; the tests build requests with the same constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qx::emu::dload {

// ---- commands (byte 0 of a request) ------------------------------------------------------------------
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
constexpr uint8_t DLOAD_NAND_PARTITION_F = 0x40;  // DLOAD_NAND_HEADER_F carrying the partition table
constexpr uint8_t DLOAD_NAND_PBL_F = 0x41;
constexpr uint8_t DLOAD_NAND_QCSBL_HEADER_F = 0x42;
constexpr uint8_t DLOAD_NAND_QCSBL_F = 0x43;
constexpr uint8_t DLOAD_NAND_OEMSBL_HEADER_F = 0x44;
constexpr uint8_t DLOAD_NAND_AMSS_HEADER_F = 0x45;
constexpr uint8_t DLOAD_NAND_SEC_MODE = 0x48;
constexpr uint8_t DLOAD_NAND_MASTER_ROM_F = 0x49;
constexpr uint8_t DLOAD_QXK_CMD = 0x50;
constexpr uint8_t DLOAD_STEP_CMD = 0x60;

// ---- sub-commands of 0x50 and 0x60 -------------------------------------------------------------------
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
constexpr uint8_t DLOAD_GET_CURRENT_STEP = 0x00;
constexpr uint8_t DLOAD_SET_CURRENT_STEP = 0x01;

// ---- refusals: 03 <high> <low>; high byte 0: boot loader reasons, otherwise NAND programmer errors -----
enum NakReason : uint16_t {
  NAK_INVALID_FCS = 1,
  NAK_INVALID_DEST = 2,
  NAK_INVALID_LEN = 3,
  NAK_EARLY_END = 4,
  NAK_TOO_LARGE = 5,
  NAK_INVALID_CMD = 6,
  NAK_FAILED = 7,
  NAK_NO_SEC_CODE = 11,
  NAK_BAD_SEC_CODE = 12,
};
// NAND programmer error numbers (also byte 14 of a pipelined acknowledgement record).
enum JnandError : uint8_t {
  ERR_OK = 0,
  ERR_BAD_CMD = 1,
  ERR_PAST_SPANS_END = 7,
  ERR_WRITE_FAIL = 10,
  ERR_ADDR_REVERSE = 25,
  ERR_PARTI_NOMATCH = 35,
  ERR_PARTI_NOT_RCVD = 36,
  ERR_PARTI_INVALID = 40,
  ERR_SECURE_BAD_MODE = 42,
  ERR_SEC_BAD_ORDER = 44,
};
constexpr uint16_t JnandReason(uint8_t e) { return static_cast<uint16_t>(0x0100 | e); }

// ---- request layouts ---------------------------------------------------------------------------------
constexpr size_t kWriteHeader = 6;            // 01, RAM address 24-bit BE, length 16-bit BE
constexpr size_t kRamBufferSize = 0x4200;     // programmer RAM buffer (four 4224-byte MASTER ROM blocks)
constexpr size_t kHeaderImageSize = 512;      // data of 0x40 / 0x44 / 0x45
constexpr size_t kMasterRomHeaderSize = 256;  // data of 0x49
constexpr size_t kRamInitLen = 518, kRamInit2ndLen = 522, kRamWriteLen = 8200, kRamBlock = 8192;
constexpr size_t kBcpeLen = 2050, kFactoryInfoLen = 2057;
constexpr size_t kPipeLenOld = 16464, kPipeLenNew = 16914;
constexpr size_t kPipeDataOld = 16384, kPipeDataNew = 16896;
constexpr size_t kPipeHeaderOld = 16, kPipeHeaderNew = 18;
constexpr size_t kPipeRecordLen = 15;
// First windows of the host's two pipelined forms (packets sent before the first wait, that one included).
constexpr uint32_t kPipeWindowOld = 15, kPipeWindowNew = 25;
// Block lengths of the block write: MASTER ROM blocks carry 4224 bytes, every other image 4096.
constexpr size_t kBlockLen = 4096, kMasterRomBlockLen = 4224;
constexpr uint32_t kPipeErrLost = 48;  // error number of a lost-packet record

// Packet kinds of the pipelined write.
enum PipeKind : uint32_t { PIPE_FIRST = 0, PIPE_NEXT = 1, PIPE_FINAL = 2 };

// The payload length (without FCS) a request that begins with `head` must have, for finding the end of
// a raw frame. `newPipeForm`: the phone reported packet parameter 0x4200, so 50 10 packets are the
// 16914-byte form. While `head` is too short to decide, the smallest length the request can have is
// returned: a flag before that point cannot end the frame. nullopt for an unknown request.
std::optional<size_t> RequestLength(std::span<const uint8_t> head, bool newPipeForm);

// ---- images ------------------------------------------------------------------------------------------
// Image names as the host's image type table has them, and the NAND address it announces for each.
struct ImageInfo {
  const char* name;
  uint32_t nandAddr;
};
// The image of a DLOAD_NAND_IMAGE_INIT_F code, or null.
const ImageInfo* ImageForCode(uint32_t code);
// The image whose write starts at a fixed NAND address (AMSS, EFS GANG, FLEXIBLE LOGO, ...), or null.
// Address 1 is shared by every image whose place the partition table decides, so it names none.
const ImageInfo* ImageAtNandAddress(uint32_t addr);
// The image record of a name (null for a name outside the table).
const ImageInfo* ImageByName(const std::string& name);

// ---- answers -----------------------------------------------------------------------------------------
std::vector<uint8_t> Ack();
std::vector<uint8_t> Nak(uint16_t reason);
std::vector<uint8_t> VersionResponse(const std::string& text);
// One acknowledgement record of the pipelined write.
std::vector<uint8_t> PipeRecord(uint32_t seq, uint32_t stepOrLost, uint32_t err, uint8_t nandErr);

}  // namespace qx::emu::dload
