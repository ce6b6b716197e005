// The window of the pipelined NAND write (50 10) without any I/O: which packet goes out next, whether
// the host waits after it, and what the phone's acknowledgement records mean. The loop in
// async_write.cpp drives it through the exchange; tests drive it on bytes.
//
// The window is a credit: at most W packets may be sent and not yet acknowledged. The packet that uses
// the last credit, and the final packet, are sent with a wait; when no credit is left the host waits
// without sending. Whatever step the phone acknowledges with (1..W), at least one record is due each time
// the host waits, so the write never stalls on a phone whose step does not divide the window.
//
// A record is taken only when it covers exactly the packets after the last acknowledged one, up to its
// own sequence number (its step field is that count); the same record again (a repeat of the waited
// packet answered twice) covers nothing and is no loss. The write succeeds only when the records
// together cover every packet sent, each once, the final packet included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

constexpr size_t ACK_RECORD_LEN = 15;
constexpr uint32_t ACK_ERR_PACKET_LOST = 48;

constexpr uint32_t ASYNC_KIND_FIRST = 0;
constexpr uint32_t ASYNC_KIND_NEXT = 1;
constexpr uint32_t ASYNC_KIND_FINAL = 2;

// One acknowledgement record: 50 10, then sequence, step (in a lost-packet record: the lost sequence),
// error number (little-endian 32-bit each), NAND error number.
struct ST_ACK_RECORD {
  uint32_t dwSeq = 0;
  uint32_t dwStep = 0;
  uint32_t dwErr = 0;
  uint8_t byNandErr = 0;
};

// The payload of one answer frame (FCS removed) as a record; nullopt when it is not exactly one.
[[nodiscard]] std::optional<ST_ACK_RECORD> DecodeAckRecord(std::span<const uint8_t> payload);

// The packet to send next.
struct ST_ASYNC_PACKET {
  uint32_t dwSeq = 0;
  uint32_t dwOffset = 0;  // offset of its data in the image
  uint32_t dwLen = 0;     // data bytes, never past the image
  uint32_t dwKind = 0;    // ASYNC_KIND_*
  bool bWait = false;     // wait for an answer after writing it
};

class CAsyncWindow {
 public:
  enum class EStep { Send, Wait, Done, Failed };
  enum class EFault {
    None,
    TooSmall,    // an image of fewer than 2 bytes cannot fill a first and a final packet
    PacketLost,  // error record 48
    WriteError,  // any other error number
    Sequence,    // a record that does not cover exactly the packets after the last acknowledged one
    Unsent,      // a record for a packet not sent yet
    Idle,        // too many answers in a row that acknowledged nothing new
  };
  struct SFault {
    EFault kind = EFault::None;
    int64_t nExpected = 0;  // Sequence: last acknowledged + the record's step; Unsent: last sent
    ST_ACK_RECORD record;   // the record at fault
  };

  // Answers in a row that acknowledge nothing new: a phone that keeps talking without moving on must
  // not hold the port for ever.
  static constexpr int kMaxIdleAnswers = 64;

  // An image of at most one packet goes out as a first and a final packet (the phone opens a write
  // only with a first packet and closes it only with a final one), split in halves.
  CAsyncWindow(uint32_t dwImageSize, uint32_t dwPacketLen, uint32_t nWindow);

  [[nodiscard]] EStep Next() const;
  // The packet of the next Send; only meaningful when Next() is Send.
  [[nodiscard]] ST_ASYNC_PACKET Packet() const;
  // The packet of Packet() was written.
  void OnSent();
  // The records of one answer, in arrival order. Returns the packets they newly acknowledged.
  uint32_t OnAnswer(std::span<const ST_ACK_RECORD> records);

  [[nodiscard]] uint32_t PacketCount() const { return m_nPackets; }
  [[nodiscard]] uint32_t LastSeq() const { return m_nPackets ? m_nPackets - 1 : 0; }
  [[nodiscard]] int64_t SentCount() const { return m_nSent; }
  // Offset of the packet written last (0 before the first).
  [[nodiscard]] uint32_t LastSentOffset() const { return m_nSent ? PacketOffset(m_nSent - 1) : 0; }
  [[nodiscard]] int64_t AckedCount() const { return m_nAcked; }
  [[nodiscard]] const SFault& Fault() const { return m_fault; }

 private:
  uint32_t PacketLen(int64_t seq) const;
  uint32_t PacketOffset(int64_t seq) const;
  void Fail(EFault kind, const ST_ACK_RECORD& r, int64_t expected);

  uint32_t m_dwSize;
  uint32_t m_dwPacketLen;
  int64_t m_nWindow;
  uint32_t m_nPackets = 0;
  uint32_t m_dwFirstLen = 0;  // the first packet's length when the image is split in two
  int64_t m_nSent = 0;        // packets written: the next sequence number
  int64_t m_nAcked = 0;       // packets acknowledged: the last acknowledged sequence number + 1
  uint32_t m_dwLastStep = 0;  // step of the last record taken
  int m_nIdle = 0;
  SFault m_fault;
};
