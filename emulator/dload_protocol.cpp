/*
 * Works out how long a DLOAD request must be, looks up images by announcement code, NAND address
 * or name, and builds answer packets. The server consults RequestLength both to delimit raw frames
 * and to check 0x50 sub-commands, so a changed length affects framing and validation together. The
 * lookups return pointers into one constant table, or null. The code and address lists hold
 * indexes into that table, so moving a table entry means updating both.
 */
#include "emulator/dload_protocol.h"

#include <algorithm>
#include <array>

#include "platform/bytes.h"

namespace qx::emu::dload {

namespace {

// The host's image type table, as far as the programmer must know it.
constexpr std::array<ImageInfo, 30> kImages{{
    {"BOOTLOADER", 0xFFFF0000},
    {"BOOTCODE", 0x00000000},
    {"BOOTSHELL", 0x00000000},
    {"AMSS", 0x00030000},
    {"MEDIA", 0x00000001},
    {"MODULE", 0x00000001},
    {"EFS GANG", 0x01400000},
    {"FACTORY", 0xFFFFFFFF},
    {"PARTITION TBL", 0x00000001},
    {"PBL", 0x00000001},
    {"QCSBL HEADER", 0x00000001},
    {"QCSBL", 0x00000001},
    {"OEMSBL HEADER", 0x00000001},
    {"OEMSBL", 0x00000001},
    {"AMSS MODEM HEADER", 0x00000001},
    {"H3G FLEX", 0x56696E63},
    {"FLEXIBLE LOGO", 0x00010000},
    {"MASTER ROM", 0xFFFFFFFE},
    {"MASTER ROM MAP", 0xFFFFFFFD},
    {"APPSBLHD", 0x00000001},
    {"APPSBL", 0x00000001},
    {"WINCE", 0x00000001},
    {"APPS", 0x00000001},
    {"EFS GANG APPS", 0x00000001},
    {"DBL", 0x00000001},
    {"FSBL", 0x00000001},
    {"OSBL", 0x00000001},
    {"DSP1", 0x00000001},
    {"ZIMAGE_RAMDISK", 0x00000001},
    {"SYSTEM", 0x00000001},
}};

struct CodeEntry {
  uint32_t code;
  size_t type;
};
// The second number is a zero-based index into kImages: code 15 selects entry 24, DBL.
constexpr std::array<CodeEntry, 10> kCodes{
    {{5, 3}, {6, 22}, {9, 6}, {10, 20}, {11, 23}, {12, 21}, {15, 24}, {16, 25}, {17, 26}, {21, 16}}};

// Images the block write can reach without an announcement, by the address their first program step
// names. BOOTCODE shares address 0 with BOOTSHELL; only BOOTSHELL is ever written.
constexpr std::array<size_t, 9> kFixedAddressTypes{0, 2, 3, 6, 7, 15, 16, 17, 18};

}  // namespace

// An empty head gives nullopt, the same result as an unknown command, so a caller needs at least
// one byte before the answer means anything.
std::optional<size_t> RequestLength(std::span<const uint8_t> head, bool newPipeForm) {
  if (head.empty()) return std::nullopt;
  switch (head[0]) {
    case DLOAD_WRITE_F:
      // The length field occupies bytes 4 and 5, so it is readable only once all six header bytes
      // are in. A field of 0x1000 then gives 6 + 4096 = 4102.
      if (head.size() < kWriteHeader) return kWriteHeader;
      return kWriteHeader + GetBe16(head.data() + 4);
    case DLOAD_RESET_F:
    case DLOAD_VERREQ_F:
    case DLOAD_NAND_FINALIZE_F:
    case DLOAD_NAND_ERASE_F:
    case DLOAD_NAND_PBL_F:
    case DLOAD_NAND_QCSBL_HEADER_F:
    case DLOAD_NAND_QCSBL_F:
      return 1;
    case DLOAD_UNLOCK_F:
    case DLOAD_NAND_PROGRAM_F:
      return 9;
    case DLOAD_NAND_IMAGE_INIT_F:
      return 5;
    case DLOAD_NAND_PARTITION_F:
      return 4 + kHeaderImageSize;
    case DLOAD_NAND_OEMSBL_HEADER_F:
    case DLOAD_NAND_AMSS_HEADER_F:
      return 3 + kHeaderImageSize;
    case DLOAD_NAND_SEC_MODE:
      return 2;
    case DLOAD_NAND_MASTER_ROM_F:
      return 9 + kMasterRomHeaderSize;
    case DLOAD_STEP_CMD:
      if (head.size() < 2) return 2;
      if (head[1] == DLOAD_GET_CURRENT_STEP) return 2;
      if (head[1] == DLOAD_SET_CURRENT_STEP) return 6;
      return std::nullopt;
    case DLOAD_QXK_CMD:
      if (head.size() < 2) return 2;
      switch (head[1]) {
        case DLOAD_QXK_SUB_GET_PARAM_CMD:
        case DLOAD_QXK_SUB_RAM_PROGRAM_CMD:
        case DLOAD_QXK_SUB_H3G_FLEX_CMD:
        case DLOAD_QXK_SUB_BCPL_STATUS_CMD:
        case DLOAD_QXK_SUB_COMM_MODE_CMD:
          return 2;
        case DLOAD_QXK_SUB_RAM_INIT_CMD:
          return kRamInitLen;
        case DLOAD_QXK_SUB_RAM_WRITE_CMD:
          return kRamWriteLen;
        case DLOAD_QXK_SUB_RAM_INIT_2ND_CMD:
          return kRamInit2ndLen;
        case DLOAD_QXK_SUB_APPS_CMD:
          return 5;
        case DLOAD_QXK_SUB_BCPE_CMD:
          return kBcpeLen;
        case DLOAD_QXK_SUB_ASYNC_WRITE_CMD:
          // PipePacket checks this size itself, because a packet of the other form is answered
          // with an error record and not a length NAK.
          return newPipeForm ? kPipeLenNew : kPipeLenOld;
        case DLOAD_QXK_SUB_FACTORY_INFO_CMD:
          return kFactoryInfoLen;
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

const ImageInfo* ImageForCode(uint32_t code) {
  for (const auto& c : kCodes)
    if (c.code == code) return &kImages[c.type];
  return nullptr;
}

// Address 1 finds nothing here, and Program then names the image after the address.
const ImageInfo* ImageAtNandAddress(uint32_t addr) {
  for (size_t t : kFixedAddressTypes)
    if (kImages[t].nandAddr == addr) return &kImages[t];
  return nullptr;
}

// The match is exact, including case and spaces. Announce falls back to address 1 on null.
const ImageInfo* ImageByName(const std::string& name) {
  for (const auto& i : kImages)
    if (name == i.name) return &i;
  return nullptr;
}

std::vector<uint8_t> Ack() { return {DLOAD_ACK_F}; }

// The reason goes out high byte first: JnandReason(35) is 0x0123 and yields 03 01 23.
std::vector<uint8_t> Nak(uint16_t reason) {
  return {DLOAD_NAK_F, static_cast<uint8_t>(reason >> 8), static_cast<uint8_t>(reason)};
}

// The length byte counts the text alone and no terminator follows, so 16 characters make an
// 18-byte answer.
std::vector<uint8_t> VersionResponse(const std::string& text) {
  // The length is one byte; a longer text is cut, as the boot loader's fixed field would.
  const size_t n = std::min<size_t>(text.size(), 255);
  std::vector<uint8_t> v(2 + n, 0);
  v[0] = DLOAD_VERRSP_F;
  v[1] = static_cast<uint8_t>(n);
  std::copy_n(text.data(), n, v.data() + 2);
  return v;
}

// The meaning of stepOrLost depends on err. With 0 it is the number of packets covered since the
// previous record, so a first record at seq 3 carries 4. With kPipeErrLost it names the missing
// packet.
std::vector<uint8_t> PipeRecord(uint32_t seq, uint32_t stepOrLost, uint32_t err, uint8_t nandErr) {
  std::vector<uint8_t> v(kPipeRecordLen, 0);
  v[0] = DLOAD_QXK_CMD;
  v[1] = DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
  PutLe32(&v[2], seq);
  PutLe32(&v[6], stepOrLost);
  PutLe32(&v[10], err);
  v[14] = nandErr;
  return v;
}

}  // namespace qx::emu::dload
