// The download-mode requests and answers on their own bytes: no exchange, no peer, no clock. The rows are
// the requests a download sends (the block write's and RAM download's blocks of the images its edge cases
// name, the pipelined packets of a 40000-byte image) and the answers the phone gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "container/image_table.h"
#include "dload/async_window.h"
#include "dload/dload_packets.h"
#include "platform/bytes.h"
#include "support/files.h"

namespace {

using qxtest::Bytes;
using qxtest::Hex;

using Encode = std::function<SDloadRequest(std::span<uint8_t>)>;

// An encoder that carries no data, as one of data.
template <class F>
Encode Plain(F f) {
  return [f](std::span<uint8_t> out) { return SDloadRequest{f(out), {}}; };
}

// The rows' encoders, one maker per request: a row names only the values it is about.
Encode Code(uint8_t code) {
  return Plain([code](auto o) { return EncodeDloadCode(o, code); });
}
Encode Unlock(const std::array<uint8_t, 8>& code) {
  return Plain([code](auto o) { return EncodeDloadUnlock(o, code); });
}
Encode SecMode(int mode) {
  return Plain([mode](auto o) { return EncodeSecMode(o, mode); });
}
Encode HeaderImage(int type, bool force, size_t size) {
  return [=](auto o) { return EncodeHeaderImage(o, *DloadHeaderForm(type), force, size); };
}
Encode Announcement(int type) {
  return Plain([type](auto o) { return EncodeAnnouncement(o, type); });
}
Encode ImageInit(uint32_t code) {
  return Plain([code](auto o) { return EncodeImageInit(o, code); });
}
Encode WriteBlock(uint32_t ramAddr, uint16_t blockLen, size_t dataLen) {
  return [=](auto o) { return EncodeWriteBlock(o, ramAddr, blockLen, dataLen); };
}
Encode NandProgram(uint32_t nandAddr, uint32_t size) {
  return Plain([=](auto o) { return EncodeNandProgram(o, nandAddr, size); });
}
Encode Qxk(uint8_t sub) {
  return Plain([sub](auto o) { return EncodeQxk(o, sub); });
}
Encode Bcpe(size_t osblLen) {
  return [=](auto o) { return EncodeBcpe(o, osblLen); };
}
Encode RamInit(uint32_t imageSize, size_t headerLen) {
  return [=](auto o) { return EncodeRamInit(o, imageSize, headerLen); };
}
Encode RamInit2nd(uint32_t form, uint32_t imageSize, size_t headerLen) {
  return [=](auto o) { return EncodeRamInit2nd(o, form, imageSize, headerLen); };
}
Encode RamWrite(uint32_t offset, uint16_t blockLen) {
  return [=](auto o) { return EncodeRamWrite(o, offset, blockLen); };
}
Encode FactoryInfoRequest(uint8_t which) {
  return Plain([which](auto o) { return EncodeFactoryInfo(o, which); });
}
Encode AsyncPacket(bool bNewForm, SAsyncPacketFields f) {
  return [=](auto o) { return EncodeAsyncPacket(o, bNewForm, f); };
}

const std::array<uint8_t, 8> kCode{1, 2, 3, 4, 5, 6, 7, 8};

struct SRequestCase {
  const char* what;
  Encode encode;
  const char* head;  // the request's first bytes; every later byte up to its length is 0
  size_t len;
  size_t dataOffset = 0, dataLen = 0;  // where the image bytes go
};

TEST(DloadPackets, RequestsByteForByte) {
  const SRequestCase cases[] = {
      {"model name", Code(DLOAD_VERREQ_F), "0C", 1},
      {"reset", Code(DLOAD_RESET_F), "0A", 1},
      {"finalize", Code(DLOAD_NAND_FINALIZE_F), "22", 1},
      {"erase EFS", Code(DLOAD_NAND_ERASE_F), "24", 1},
      {"unlock: the code in its stored order", Unlock(kCode), "0B 0102030405060708", 9},
      {"trusted mode", SecMode(1), "48 01", 2},
      {"non-trusted mode", SecMode(0), "48 00", 2},
      {"partition table, forced", HeaderImage(IMAGE_PARTITION_TBL, true, 300), "40 02 00 01", 516, 4, 300},
      {"partition table, not forced", HeaderImage(IMAGE_PARTITION_TBL, false, 512), "40 02 00 00", 516, 4,
       512},
      {"OEMSBL header: byte 3 is data", HeaderImage(IMAGE_OEMSBL_HEADER, true, 512), "44 02 00", 515, 3, 512},
      {"AMSS modem header", HeaderImage(IMAGE_AMSS_MODEM_HEADER, false, 10), "45 02 00", 515, 3, 10},
      {"MASTER ROM header: eight zero bytes, then 256 of data", HeaderImage(IMAGE_MASTER_ROM, false, 256),
       "49", 265, 9, 256},
      {"EFS GANG announced", Announcement(IMAGE_EFS_GANG), "31 09 00 00 00", 5},
      {"PBL announced", Announcement(IMAGE_PBL), "41", 1},
      {"QCSBL HEADER announced", Announcement(IMAGE_QCSBL_HEADER), "42", 1},
      {"QCSBL announced", Announcement(IMAGE_QCSBL), "43", 1},
      {"H3G FLEX announced", Announcement(IMAGE_H3G_FLEX), "50 06", 2},
      {"FLEXIBLE LOGO announced", Announcement(IMAGE_FLEXIBLE_LOGO), "31 15 00 00 00", 5},
      {"APPS announced, bytes 2-4 zero", Announcement(IMAGE_APPS), "50 0E 00 00 00", 5},
      {"EFS GANG APPS announced", Announcement(IMAGE_EFS_GANG_APPS), "31 0B 00 00 00", 5},
      {"image init AMSS: code little-endian", ImageInit(5), "31 05 00 00 00", 5},
      {"image init of a code above a byte", ImageInit(0x01020315), "31 15 03 02 01", 5},
      // 4097 bytes: the second block holds 1 byte and 4095 zeros, its length field still 4096.
      {"second block of 4097 bytes", WriteBlock(0x1000, 0x1000, 1), "01 001000 1000", 4102, 6, 1},
      {"fourth MASTER ROM block", WriteBlock(0x3180, 0x1080, 0x1080), "01 003180 1080", 4230, 6, 0x1080},
      {"RAM address: 24 bits big-endian", WriteBlock(0xABCDEF, 0x1000, 0), "01 ABCDEF 1000", 4102, 6, 0},
      {"program of 4097 bytes", NandProgram(0x00012345, 4097), "21 00012345 00001001", 9},
      {"second program of 0x8000 bytes", NandProgram(0x1A004000, 0x4000), "21 1A004000 00004000", 9},
      {"parameters", Qxk(DLOAD_QXK_SUB_GET_PARAM_CMD), "50 00", 2},
      {"communication mode", Qxk(DLOAD_QXK_SUB_COMM_MODE_CMD), "50 12", 2},
      {"BCPL status", Qxk(DLOAD_QXK_SUB_BCPL_STATUS_CMD), "50 07", 2},
      {"RAM program", Qxk(DLOAD_QXK_SUB_RAM_PROGRAM_CMD), "50 04", 2},
      {"BCPE: the first 2048 OSBL bytes", Bcpe(2048), "50 0F", 2050, 2, 2048},
      {"RAM init of 20000 bytes with a 400-byte header", RamInit(20000, 400), "50 01 204E0000", 518, 6, 400},
      {"RAM init 2nd of AMSS, form 0", RamInit2nd(0, 16384, 512), "50 0C 00000000 00400000", 522, 10, 512},
      {"RAM init 2nd of WINCE, form 2, no header", RamInit2nd(2, 9000, 0), "50 0C 02000000 28230000", 522, 10,
       0},
      // 20000 bytes: blocks at 0, 8192 and 16384 of 8192, 8192 and 3616 bytes, each request 8200 long.
      {"last RAM block of 20000 bytes", RamWrite(16384, 3616), "50 02 00400000 200E", 8200, 8, 3616},
      {"factory information", FactoryInfoRequest(0), "50 18 00", 2057},
      {"factory information, selector 1", FactoryInfoRequest(1), "50 18 01", 2057},
      // 40000 bytes, first form: packet 2 carries the last 7232 bytes, kind 2.
      {"final packet of 40000 bytes", AsyncPacket(false, {32768, 7232, 2, 2}),
       "50 10 00800000 401C 02000000 02000000", 16464, 16, 7232},
      {"first packet of the second form", AsyncPacket(true, {0, 16896, 0, 0}),
       "50 10 00000000 00420000 00000000 00000000", 16914, 18, 16896},
      {"next packet of the second form", AsyncPacket(true, {0x10000, 0x4000, 0x104, 1}),
       "50 10 00000100 00400000 04010000 01000000", 16914, 18, 0x4000},
  };
  for (const SRequestCase& c : cases) {
    // A buffer full of a former request's bytes: what the encoder does not set must go out as zero.
    Bytes buf(20000, 0xEE);
    const SDloadRequest r = c.encode(buf);
    const Bytes head = Hex(c.head);
    ASSERT_EQ(r.len, c.len) << c.what;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(head.size())), head) << c.what;
    const auto zero = std::find_if(buf.begin() + static_cast<long>(head.size()),
                                   buf.begin() + static_cast<long>(c.len), [](uint8_t b) { return b != 0; });
    EXPECT_EQ(zero - buf.begin(), static_cast<long>(c.len)) << c.what << ": byte not cleared";
    EXPECT_EQ(r.data.size(), c.dataLen) << c.what;
    if (c.dataLen) {
      EXPECT_EQ(r.data.data() - buf.data(), static_cast<long>(c.dataOffset)) << c.what;
    }
  }
}

TEST(DloadPackets, RequestsThatDoNotFitTheirLayoutAreNotBuilt) {
  Bytes big(20000);
  Bytes small(8);
  const struct {
    const char* what;
    Encode encode;
    std::span<uint8_t> buffer;
  } cases[] = {
      {"security mode 2", SecMode(2), big},
      {"MASTER ROM image of 257 bytes", HeaderImage(IMAGE_MASTER_ROM, false, 257), big},
      {"partition table of 513 bytes", HeaderImage(IMAGE_PARTITION_TBL, true, 513), big},
      {"announcement of a type without one", Announcement(IMAGE_AMSS), big},
      {"RAM address past 24 bits", WriteBlock(0x1000000, 0x1000, 0), big},
      {"block data longer than the block", WriteBlock(0, 0x1000, 0x1001), big},
      {"RAM block over 8192", RamWrite(0, 8193), big},
      {"modem header over 512", RamInit(1, 513), big},
      {"modem header over 512, second form", RamInit2nd(0, 1, 513), big},
      {"OSBL part over 2048", Bcpe(2049), big},
      {"first-form packet data over its area", AsyncPacket(false, {0, 16449, 0, 0}), big},
      {"second-form packet data over its area", AsyncPacket(true, {0, 16897, 0, 0}), big},
      {"a buffer too small for the unlock", Unlock(kCode), small},
      {"a buffer too small for a block", WriteBlock(0, 16, 0), small},
      {"a buffer too small for a packet", AsyncPacket(true, {0, 1, 0, 0}), small},
      {"no buffer", Code(DLOAD_VERREQ_F), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(c.buffer).len, 0u) << c.what;
  EXPECT_EQ(DloadHeaderForm(IMAGE_AMSS), nullptr);
}

// Answers rendered as text, so one table holds every decoder.
template <class T>
std::string Or(const std::optional<T>& v, const std::function<std::string(const T&)>& f) {
  return v ? f(*v) : "none";
}

std::string Render(const std::string& decoder, std::span<const uint8_t> a) {
  if (decoder == "version")
    return Or<std::string>(DecodeVersionText(a), [](auto& t) { return "'" + t + "'"; });
  if (decoder == "nak")
    return Or<SDloadNak>(DecodeNak(a),
                         [](auto& n) { return std::to_string(n.msb) + "/" + std::to_string(n.lsb); });
  if (decoder == "params")
    return Or<SDloadParams>(DecodeParams(a), [](auto& p) {
      return std::to_string(p.byParam) + " " + std::to_string(p.dwPacketParam) + " " +
             std::to_string(p.byFlags);
    });
  if (decoder == "le32") return Or<uint32_t>(DecodeLe32At2(a), [](auto& v) { return std::to_string(v); });
  if (decoder == "verdict")
    return Or<uint8_t>(DecodeVerdictByte(a), [](auto& v) { return std::to_string(v); });
  if (decoder == "raminit")
    return Or<SRamInitAnswer>(DecodeRamInit(a), [](auto& r) {
      return "room " + std::to_string(r.room) + " err " + std::to_string(r.err);
    });
  if (decoder == "ramprogram")
    return Or<SRamProgramAnswer>(DecodeRamProgram(a), [](auto& r) {
      return "word " + std::to_string(r.word) + " nand " + std::to_string(r.nandErr);
    });
  if (decoder == "factory")
    return Or<SFactoryInfoAnswer>(DecodeFactoryInfo(a), [](auto& f) {
      const auto text = [](std::span<const uint8_t> s) {
        return std::string(reinterpret_cast<const char*>(s.data()),
                           strnlen(reinterpret_cast<const char*>(s.data()), s.size()));
      };
      return "status " + std::to_string(f.status) + " imei " + text(f.imei) + " text " + text(f.text);
    });
  if (decoder == "ack")
    return Or<ST_ACK_RECORD>(DecodeAckRecord(a), [](auto& r) {
      return "seq " + std::to_string(r.dwSeq) + " step " + std::to_string(r.dwStep) + " err " +
             std::to_string(r.dwErr) + " nand " + std::to_string(r.byNandErr);
    });
  ADD_FAILURE() << "no decoder " << decoder;
  return "";
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The parameter answer of a phone with packet parameter 0x4200 and flags 0x42: 40 bytes.
Bytes Params(uint32_t packet, uint8_t flags) {
  Bytes a(40, 0);
  a[0] = DLOAD_QXK_CMD;
  a[2] = 9;
  qx::PutLe32(&a[35], packet);
  a[39] = flags;
  return a;
}

Bytes FactoryInfo(uint32_t status) {
  Bytes a(149, 0);
  a[0] = DLOAD_QXK_CMD;
  a[1] = DLOAD_QXK_SUB_FACTORY_INFO_CMD;
  const std::string imei = "356938035643809", text = "QXK512A0000012345";
  std::copy(imei.begin(), imei.end(), a.begin() + 2);
  std::copy(text.begin(), text.end(), a.begin() + 17);
  qx::PutLe32(&a[145], status);
  return a;
}

Bytes OneShort(Bytes a) {
  a.pop_back();
  return a;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DloadPackets, AnswersFieldByField) {
  const struct {
    const char* what;
    const char* decoder;
    Bytes answer;
    const char* fields;
  } cases[] = {
      {"boot loader version", "version", Cat(Hex("0D 10"), Text("BS_QX512A/BL1.00")), "'BS_QX512A/BL1.00'"},
      {"a version length past the frame is cut to what arrived", "version", Hex("0D 05 4253"), "'BS'"},
      {"a version of length 0", "version", Hex("0D 00"), "''"},
      {"a version without its length", "version", Hex("0D"), "none"},
      {"an acknowledgement is no version", "version", Hex("02 05 4253"), "none"},
      {"refusal of the NAND programmer", "nak", Hex("03 01 0A"), "1/10"},
      {"refusal of the boot loader", "nak", Hex("03 00 0C"), "0/12"},
      {"refusal without its reason", "nak", Hex("03"), "0/0"},
      {"an acknowledgement is no refusal", "nak", Hex("02 01 0A"), "none"},
      // Bytes 35-38 = 00 42 00 00: packet parameter 0x4200; byte 39 = 0x42: flags 1 and 6.
      {"parameters", "params", Params(0x4200, 0x42), "9 16896 66"},
      {"parameters one byte short", "params", OneShort(Params(0x4200, 0x42)), "none"},
      {"communication mode 2", "le32", Hex("50 12 02000000"), "2"},
      {"RAM write error 77", "le32", Hex("50 02 4D000000"), "77"},
      {"a mode of three bytes", "le32", Hex("50 12 020000"), "none"},
      {"BCPL on", "verdict", Hex("50 07 01"), "1"},
      {"BCPL verdict missing", "verdict", Hex("50 07"), "none"},
      // Byte 6 lies between the size and the error number and is not read.
      {"RAM init: room 10000, no error", "raminit", Hex("50 01 10270000 FF 00000000"), "room 10000 err 0"},
      {"RAM init error 3", "raminit", Hex("50 0C 00000100 00 03000000"), "room 65536 err 3"},
      {"RAM init without its error number", "raminit", Hex("50 01 10270000 00 000000"), "none"},
      {"RAM program: NAND error 10, word 5", "ramprogram", Hex("50 04 0A 05000000"), "word 5 nand 10"},
      {"RAM program without its word", "ramprogram", Hex("50 04 0A 050000"), "none"},
      {"factory information", "factory", FactoryInfo(0),
       "status 0 imei 356938035643809 text QXK512A0000012345"},
      {"factory information not valid", "factory", FactoryInfo(1),
       "status 1 imei 356938035643809 text QXK512A0000012345"},
      {"factory information without its status", "factory", OneShort(FactoryInfo(0)), "none"},
      {"acknowledgement record", "ack", Hex("50 10 07000000 08000000 30000000 22"),
       "seq 7 step 8 err 48 nand 34"},
      {"record one byte short", "ack", Hex("50 10 07000000 08000000 30000000"), "none"},
      {"record of another sub-command", "ack", Hex("50 11 07000000 08000000 30000000 22"), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.decoder, c.answer), c.fields) << c.what;
}

TEST(DloadPackets, DecodersReadOnlyWhatArrived) {
  // Every prefix of every answer, each in a buffer of its own size, so that a read past the received
  // bytes is a fault the address sanitizer reports, not a stale byte.
  const std::pair<const char*, Bytes> answers[] = {
      {"version", Cat(Hex("0D 10"), Text("BS_QX512A/BL1.00"))},
      {"nak", Hex("03 01 0A")},
      {"params", Params(0x4200, 0x42)},
      {"le32", Hex("50 12 02000000")},
      {"verdict", Hex("50 07 01")},
      {"raminit", Hex("50 01 10270000 00 00000000")},
      {"ramprogram", Hex("50 04 0A 05000000")},
      {"factory", FactoryInfo(0)},
      {"ack", Hex("50 10 07000000 08000000 00000000 00")},
  };
  for (const auto& [decoder, whole] : answers) {
    const std::string full = Render(decoder, whole);
    EXPECT_NE(full, "none") << decoder;
    for (size_t n = 0; n < whole.size(); ++n) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<long>(n));
      const std::string got = Render(decoder, part);
      // Only the version text and the refusal reason may be read from a part; nothing else is answered.
      if (std::string(decoder) != "version" && std::string(decoder) != "nak") {
        EXPECT_EQ(got, "none") << decoder << " of " << n << " bytes";
      }
    }
  }
}

}  // namespace
