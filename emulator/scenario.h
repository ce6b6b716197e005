// Fault injection: a scenario names requests and what goes wrong with them, deterministically (the n-th
// matching request, for a given count). It comes from a small text file or from command-line options,
// one rule a line:
//
//   fault <kind> [com=41] [mode=diag|dload|any] [match=4BFC0400] [skip=2] [count=1] [delay=500]
//         [reason=0x0107] [item=550] [value=...] [answer=both|immediate|delayed] [phone=0]
//
// `match` is a hex prefix of the request payload; `skip` lets that many matching requests pass first;
// `count` is how many are hit (0: all that follow). The efs- kinds only ever see the EFS2 requests they
// concern (so skip and count count those alone), and a match outside them is refused. `phone=N` limits a
// rule to the N-th phone the operator put on the port (0 the first; see qxphone --swap-idle). A 0x80
// command is answered twice (at once with a zero response count, later with the result):
// `answer=immediate` or `answer=delayed` applies a transport fault to that answer alone, the other one
// goes out as usual. Rules with `mode=at` act on the AT command port (match: a hex prefix of the command
// line, e.g. 4154 for any AT command); of the kinds below only no-answer, late-answer and at-fboot-zero
// apply there. Kinds and their parameters:
//   no-answer                  the request gets no response
//   late-answer delay=MS       the response leaves MS virtual ms late
//   bad-fcs                    the response goes out with a corrupted FCS
//   nak reason=HHLL            download mode: answered 03 HH LL instead
//   diag-error reason=0x13     normal mode: answered with that error code followed by the request
//   cable-pull [delay=MS]      the phone drops off the bus at once, back after MS (default: never)
//   never-return               after this mode switch request the phone never comes back
//   nv-inactive item=N         reads of NV item N answer NV_NOTACTIVE_S
//   refuse-partition           the partition table is refused, forced or not
//   efs-no-space               EFS2 opens for writing, writes, closes and make-directories answer error
//                              number 5 (no space left on device); lasts unless count= limits it. Narrow
//                              it with match: match=4B130500 skip=2 lets two writes through and fails the
//                              rest of the file, match=4B130300 fails the close, match=4B130900 mkdir
//   efs-short-write [value=N]  an EFS2 write stores and acknowledges only its first N bytes (default half
//                              of them, rounded down; value=0 answers 0 bytes written with no error)
//   efs-size-skew [value=N]    closing a file opened for writing leaves it N bytes longer on the phone
//                              (default 1, at most 65536, padded with FF) than what was written to it
//   efs-endless-dir            an EFS2 directory listing never ends: past its last entry every read
//                              answers one more file ("endless<seq>") instead of the empty name; lasts
//                              unless count= limits it
//   lost-packet [value=SEQ]    pipelined write: the record answers error 48 (packet SEQ lost)
//   write-error [value=ERR] [reason=NAND]
//                              pipelined / RAM / NAND write answers a write error: error number ERR
//                              (default 10), NAND error number NAND (default 10, ERR_WRITE_FAIL) in byte 14
//                              of the record and in the block write's refusal 03 01 NAND
//   ack-lost                   pipelined write: the packet is stored but its record is lost (a packet
//                              that gets no record of its own loses the next record); with count=0 no
//                              record ever comes. A no-answer rule on a 50 10 packet also stores it.
//   ack-misnumber [value=SEQ]  pipelined write: the next record carries sequence SEQ instead of its own
//                              (default its own + 1: a sequence gap; value=1: a record with sequence 1)
//   ack-late delay=MS          pipelined write: the next record leaves MS virtual ms late (in order:
//                              what follows waits behind it)
//   battery-fail               4B FC 04 00 answers a nonzero status
//   at-fboot-zero              the AT port answers FBOOT with 0
//   unopenable                 after this request the port can no longer be opened (also after a mode
//                              switch or a reset; a new phone on the port opens again)
//   wrong-model                the version answer (DIAG or download mode) names another model
//   boot-dload                 after this reset the phone comes back in download mode
//   cnv-fail [value=STATUS]    the delayed answer of a CNV backup or restore carries a response count of
//                              0 and STATUS (default 0); the phone does nothing
//
// An unanswered EFS2 write is a transport rule on the write request: "no-answer match=4B130500 count=3"
// (each try of one write times out), "bad-fcs match=4B130500 count=N" (answered, but unreadable; the
// phone did write), "diag-error match=4B130500" (refused). A phone without the write probe is the
// setting efs-write-probe=0.
//
// A JSON file holds the same rules as objects: [{"kind": "nak", "mode": "dload", "reason": 263}, ...]
// (or {"faults": [...]}).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qx::emu {

enum class PhoneMode;

enum class FaultKind {
  NoAnswer,
  LateAnswer,
  BadFcs,
  Nak,
  DiagError,
  CablePull,
  NeverReturn,
  NvInactive,
  RefusePartition,
  EfsNoSpace,
  EfsShortWrite,
  EfsSizeSkew,
  LostPacket,
  WriteError,
  AckLost,
  AckMisnumber,
  AckLate,
  BatteryFail,
  AtFbootZero,
  CnvFail,
  Unopenable,
  WrongModel,
  BootDload,
  EfsEndlessDir,
};

// Which answer of a request a transport fault concerns.
enum class FaultAnswer { Both = 0, Immediate = 1, Delayed = 2 };
const char* FaultKindName(FaultKind k);
std::optional<FaultKind> ParseFaultKind(const std::string& name);
// Every kind there is, in the order of the list above (for tables that must cover them all).
std::vector<FaultKind> AllFaultKinds();

struct FaultRule {
  FaultKind kind = FaultKind::NoAnswer;
  int comPort = 0;             // 0: every phone
  int mode = 0;                // 0 any, 1 normal (DIAG), 2 download (DLOAD), 3 AT port
  int phone = -1;              // -1 every phone of the port, else the phone's serial
  std::vector<uint8_t> match;  // request payload prefix; empty matches every request of the mode
  uint32_t skip = 0;
  uint32_t count = 1;  // 0: unlimited
  uint32_t delayMs = 0;
  uint16_t reason = 0;
  uint16_t item = 0;
  uint32_t value = 0;
  FaultAnswer answer = FaultAnswer::Both;
  bool hasDelay = false;
  bool hasValue = false;
  // Running counts.
  uint32_t seen = 0;
  uint32_t hit = 0;
  std::string text;  // the rule as written, for the report
};

// Thread-safe: the phones of a station share one scenario.
class CScenario {
 public:
  // Parses rules, one a line ('#' comments, empty lines allowed). False with a message on the first bad
  // line; rules before it are kept.
  bool Parse(const std::string& text, std::string* err);
  bool LoadFile(const std::string& path, std::string* err);
  void Add(FaultRule rule);

  // The first rule of a request-matched kind that this request triggers, counted. `mode` 1 normal,
  // 2 download, 3 AT port.
  std::optional<FaultRule> Take(int comPort, int mode, std::span<const uint8_t> request, uint32_t serial = 0);
  // Rules that describe a condition rather than a request (nv-inactive): true when one
  // applies to this phone and, for nv-inactive, this item. Counted like Take.
  std::optional<FaultRule> TakeCondition(int comPort, FaultKind kind, uint16_t item = 0, uint32_t serial = 0);

  std::vector<FaultRule> Rules() const;
  bool Empty() const;

 private:
  bool Matches(const FaultRule& r, int comPort, int mode, std::span<const uint8_t> request,
               uint32_t serial) const;
  mutable std::mutex m_lock;
  std::vector<FaultRule> m_rules;
};

// Parses one rule line (without the leading "fault" too). False with a message.
bool ParseFaultRule(const std::string& line, FaultRule& out, std::string* err);

}  // namespace qx::emu
