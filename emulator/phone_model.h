// The handset as the emulator keeps it: every value that survives a reset or a mode switch (NV items,
// codes, the download step record, the calibration backup, the EFS2 tree, the NAND contents, the boot
// loader's and programmer's settings) in one record, plus the log of everything the host did wrong.
//
// One CPhoneModel per emulated phone. The phone's own thread runs the protocol servers with the model's
// lock held (see CPhoneModel::Lock); a test that reads or changes the model while the phone runs takes the
// same lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qx::emu {

// What the phone is running. Off: unplugged, powered down, or on its way between two modes.
enum class PhoneMode { Off = 0, Normal = 1, Download = 2 };
const char* PhoneModeName(PhoneMode m);

// NV item status words, as the DIAG NV commands carry them.
enum NvStatus : uint16_t {
  NV_DONE_S = 0,
  NV_BUSY_S = 1,
  NV_BADCMD_S = 2,
  NV_FULL_S = 3,
  NV_FAIL_S = 4,
  NV_NOTACTIVE_S = 5,
  NV_BADPARM_S = 6,
  NV_READONLY_S = 7,
};

constexpr size_t kNvDataSize = 128;

struct NvItem {
  std::array<uint8_t, kNvDataSize> data{};
  bool active = true;     // false: reads answer NV_NOTACTIVE_S until the item is written
  bool readOnly = false;  // writes answer NV_READONLY_S and change nothing
  uint32_t writes = 0;    // writes accepted since the model was built
};

// The download step record kept by the phone; served in both modes.
struct StepRecord {
  uint16_t wStep = 0;
  uint16_t wAuthMark = 0;  // also the CNV flag: 1 = a calibration backup was taken
  uint16_t wExtra = 0;
};

// One EFS2 entry. Paths are kept as the phone received them (no leading "/" except the root itself).
struct EfsNode {
  bool isDir = false;
  std::vector<uint8_t> data;
  uint32_t mode = 0;
  uint32_t atime = 0, mtime = 0, ctime = 0;
};

// EFS2 error numbers the phone answers with.
enum EfsErrno : int32_t {
  EFS_ENOERR = 0,
  EFS_EPERM = 1,
  EFS_ENOENT = 2,
  EFS_EEXIST = 3,
  EFS_ENOTDIR = 4,
  EFS_ENOSPC = 5,
  EFS_ENAMETOOLONG = 7,
  EFS_ENOTEMPTY = 8,
  EFS_EISDIR = 11,
  EFS_EBADF = 100,
  EFS_EMFILE = 107,
  EFS_EINVAL = 124,
  EFS_ETXTBSY = 26,  // unlink of a file that is still open
};

// The EFS2 file system in memory: a flat map of normalised paths, plus the open descriptors.
struct EfsState {
  std::map<std::string, EfsNode> nodes;  // "" is never stored; directories without trailing "/"
  uint64_t capacity = 8u << 20;          // bytes of file data the file system can hold
  // The phone's software answers the write-size probe and takes writes of up to 4096 bytes; without the
  // probe it refuses that command and takes at most 1024.
  bool writeProbe = true;
  struct OpenFile {
    std::string path;
    uint32_t oflag = 0;
  };
  std::map<int32_t, OpenFile> openFiles;
  struct OpenDir {
    std::string path;
    std::vector<std::string> entries;  // names, taken at OPENDIR
  };
  std::map<int32_t, OpenDir> openDirs;
  int32_t nextFd = 3;
  int32_t nextDirHandle = 1;
  uint64_t UsedBytes() const;
};

// Which bytes of an image or a buffer were written, as merged ranges: a packet or a block is one range,
// not a mark per byte, so the phone's thread spends nothing per byte on it.
class CWrittenRanges {
 public:
  // Marks [begin, end) written; returns how many of those bytes were not written before.
  uint64_t Mark(uint64_t begin, uint64_t end);
  // The first byte of [begin, end) never written, if any.
  std::optional<uint64_t> FirstHole(uint64_t begin, uint64_t end) const;
  void Clear() { m_ranges.clear(); }

 private:
  std::map<uint64_t, uint64_t> m_ranges;  // begin -> end; disjoint, and none ends where the next begins
};

// One NAND image as the programmer stored it: keyed in CPhoneModel::nand by image name ("AMSS", "DBL",
// "EFS GANG", ...). `data` holds the bytes written from image offset 0; `written` marks which bytes were
// written at all (so a hole left by a lost packet is visible), `finalized` that the host closed the image.
struct NandImage {
  uint32_t nandAddr = 0;  // address announced for the image, when the write form carries one
  std::vector<uint8_t> data;
  CWrittenRanges written;
  bool finalized = false;
  uint32_t writeOps = 0;  // blocks / packets / program steps that wrote into it
  // How the host wrote it: "blocks", "ram", "pipelined-16464" or "pipelined-16914" ("" for headers).
  std::string writtenBy;
  // Writes bytes at an offset, growing the image; records the range as written.
  void WriteAt(uint64_t offset, const uint8_t* p, size_t n);
  // True when every byte of [0, data.size()) was written.
  bool Complete() const;
};

// The programmer's parameter block as GetParameters reports it.
struct ParamBlock {
  uint8_t byParam = 1;              // response byte 2, opaque to the host
  uint32_t dwPacketParam = 0x4200;  // 0x4200: raw frames and the second pipelined-write form
  uint8_t byFlags = 0x42;           // bit 1: offers Dl_Init; bit 6: offers Dl_Init_2nd
};

// The RAM programmer area of a RAM download (50 01 / 50 0C, 50 02, 50 04).
struct RamArea {
  bool initialised = false;
  uint32_t form = 0;            // 0 AMSS, 2 WINCE
  uint32_t announcedSize = 0;   // image size from the init request
  std::vector<uint8_t> header;  // the 512 header bytes of the init request
  std::vector<uint8_t> data;
  CWrittenRanges written;
};

// Behaviour settings of one phone that are not state: delays, limits and which checks it makes. Tests and
// the scenario change them; they survive mode switches like the state does.
struct PhoneConfig {
  std::string model = "QX512A";  // version response byte 39, and the DLOAD version text
  // DLOAD_VERRSP_F text: "BS", one character, the model up to the last '/', then the boot version; the
  // host compares the model part and takes a final 'C' as the C variant.
  std::string bootVersion = "BS_QX512A/BL1.00";
  uint32_t dloadSwitchMs = 5000;  // off the bus after DIAG_DLOAD_F until download mode shows
  uint32_t resetMs = 8000;        // off the bus after DLOAD_RESET_F until normal mode shows
  uint32_t powerCycleMs = 3000;   // off the bus for a box or relay power cycle
  // Up to this much longer off the bus after a mode switch or reset, pseudo-random but the same for the
  // same phone and switch, so that the phones of one station do not come back in lockstep.
  uint32_t reattachJitterMs = 0;
  uint32_t cnvDelayMs = 1500;  // immediate to delayed response of the CNV commands
  // DIAG_DLOAD_F refused (0x47) until DIAG_PASSWORD_F succeeded. Off by default: the step-record
  // download switches a freshly reset phone to download mode without sending the code again.
  bool requireSecurityForDload = false;
  bool requireSpcForNvWrite = true;  // DIAG_NV_WRITE_F refused (0x42) until DIAG_SPC_F succeeded
  bool partitionNeedsForce = false;  // partition table (0x40) refused unless byte 3 (force) is 1
  // Pipelined write: the phone sends an acknowledgement record every this many packets (and one for the
  // final packet). Its own setting: 7 divides neither of the host's windows (15, 25).
  uint32_t ackStep = 7;
  uint32_t packetDelayMs = 0;         // pipelined write: programming time of one packet (a slow phone)
  uint32_t ziRegionSize = 64u << 20;  // RAM download: size the phone can take
  // DLOAD_UNLOCK_F with the right code needed before the programmer takes any command that changes NAND or
  // RAM (a phone with its original boot loader); off only for tests of a host that may skip it.
  bool bootLoaderIsOriginal = true;
  // A cable pull leaves a phone with a battery running (it re-enumerates in the mode it was in, its state
  // kept); without one it loses power and boots its normal software when the cable is back.
  bool hasBattery = true;
};

// One thing the host did that a real phone would have refused or that broke the protocol (bad FCS,
// wrong length, unknown command, wrong code, address or sequence error ...).
struct ProtocolError {
  uint32_t tick = 0;  // virtual milliseconds (qx::GetTickCount)
  PhoneMode mode = PhoneMode::Off;
  int command = -1;  // request byte 0, -1 when the frame could not be read
  std::string text;
};

// Everything a phone holds, without the lock (so that a new phone can take the place of an old one).
struct PhoneState {
  // ---- identity and codes -------------------------------------------------------------------------
  int comPort = 41;
  // Which phone this is on its port: 0 the first, counted up each time the operator puts a new phone
  // on the port. Part of the identity (IMEI, factory information).
  uint32_t serial = 0;
  PhoneConfig config;
  std::array<uint8_t, 8> securityCode{};  // expected DIAG_PASSWORD_F / DLOAD_UNLOCK_F code (settings)
  std::string spcCode;                    // expected DIAG_SPC_F code (settings)

  // ---- normal-mode (DIAG) state; cleared by every power-up except where noted ---------------------
  bool securityUnlocked = false;  // DIAG_PASSWORD_F accepted since power-up
  bool spcUnlocked = false;       // DIAG_SPC_F accepted since power-up
  uint16_t controlMode = 0;       // last DIAG_CONTROL_F mode (1 offline, 3 FTM)
  bool controlModeSet = false;    // false: online, no DIAG_CONTROL_F since power-up
  bool pdkLocked = false;         // survives power-ups
  bool logoShown = false;
  int8_t batteryLevel = 87;  // percent, 4B FC 04 00 byte 8

  // NV id ranges reported by 4B FC 09 00: qct min, qct max, qxk min, qxk max.
  std::array<uint16_t, 4> nvRanges{0, 5500, 9001, 9181};
  std::map<uint16_t, NvItem> nv;
  // Calibration (CNV) backup the phone took of its own calibration items, item -> value.
  std::map<uint16_t, std::array<uint8_t, kNvDataSize>> cnvBackup;
  bool cnvBackupValid = false;
  // The calibration as the factory left it, to tell whether a restore brought back the original.
  std::map<uint16_t, std::array<uint8_t, kNvDataSize>> calibrationFactory;
  // The file system partition the normal software last came up with (FileSystemStamp), and how many
  // times it found it replaced (erased, or written anew from an EFS image).
  std::string fileSystemSeen;
  uint32_t fileSystemsReplaced = 0;
  uint32_t cnvBackups = 0, cnvRestores = 0;

  StepRecord step;  // survives everything
  EfsState efs;

  // ---- download-mode (DLOAD) state ----------------------------------------------------------------
  bool dloadUnlocked = false;  // DLOAD_UNLOCK_F with the right code since entering download mode
  int trustedMode = -1;        // last DLOAD_NAND_SEC_MODE value, -1 none since entering the mode
  bool bcplOn = false;         // BCPL lock of the boot chain (50 07 reports it, 50 0F clears it)
  ParamBlock params;
  uint32_t dloadCommMode = 2;           // 50 12 answer: 2 selects the pipelined write
  std::vector<uint8_t> partitionTable;  // last accepted partition table (the 512 data bytes), kept
  bool partitionTableSet = false;       // a table was accepted since download mode was entered
  std::map<std::string, NandImage> nand;
  std::string currentImage;  // image announced last (name), "" none
  RamArea ram;
  uint32_t efsErases = 0;  // DLOAD_NAND_ERASE_F count
  uint32_t dloadResets = 0;

  // ---- life cycle counters ------------------------------------------------------------------------
  PhoneMode mode = PhoneMode::Off;  // what the phone runs now (kept by CEmuPhone)
  uint32_t powerUps = 0;
  uint32_t modeSwitches = 0;

  // ---- AT command port ------------------------------------------------------------------------------
  uint32_t atProbes = 0;   // bare AT commands answered OK
  uint32_t atFboots = 0;   // FBOOT commands confirmed with 1
  bool fbootDone = false;  // the phone was told to boot into its factory download state

  std::vector<ProtocolError> errors;
  static constexpr size_t kMaxErrors = 10000;
  uint32_t errorsDropped = 0;  // errors beyond kMaxErrors, counted only
};

class CPhoneModel : public PhoneState {
 public:
  // A model with the default content of phone `comPort` (identities differ per COM number; the content
  // is deterministic).
  explicit CPhoneModel(int comPort = 41);

  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(m_lock); }

  // Fills NV items, the EFS2 tree, step record etc. with the factory defaults. Called by the constructor.
  void LoadDefaults();
  // Becomes a new phone fresh from the factory on the same port: every value back to its default, the
  // identity taken from `newSerial`.
  void Renew(uint32_t newSerial);
  // The number the identity texts are made from: the COM number for the first phone of a port.
  // Off-bus time of the phone's next mode switch or reset: `baseMs` plus its jitter.
  uint32_t SwitchOffBusMs(uint32_t baseMs) const;
  int IdentityNumber() const { return comPort + 256 * static_cast<int>(serial); }

  // NV helpers. ReadNv gives the status the phone answers with; WriteNv applies the read-only rule.
  NvStatus ReadNv(uint16_t item, std::array<uint8_t, kNvDataSize>& out) const;
  NvStatus WriteNv(uint16_t item, const uint8_t* data128);
  // Sets an item's value (active, writable) directly: tests and defaults.
  void SetNv(uint16_t item, const std::vector<uint8_t>& value, bool readOnly = false);

  void AddError(PhoneMode mode, int command, std::string text);

  // Names the file system partition's state: its erases and the digest of the EFS image written to it.
  std::string FileSystemStamp() const;

 private:
  mutable std::recursive_mutex m_lock;
};

// Sets one behaviour or state value of a phone by name ("ack-step=10", "partition-needs-force=1", ...;
// the list is in ApplyPhoneSetting's table). False with a message for an unknown name or a bad value.
bool ApplyPhoneSetting(CPhoneModel& model, const std::string& assignment, std::string* err);
// The names ApplyPhoneSetting knows, for help texts.
std::string PhoneSettingNames();

// Items the default model holds, for tests that compare.
constexpr uint16_t NV_BANNER_I = 71;
constexpr uint16_t NV_FACTORY_INFO_I = 114;
constexpr uint16_t NV_UE_IMEI_I = 550;
constexpr uint16_t NV_RF_CAL_VER_I = 569;
constexpr uint16_t NV_RF_CAL_DATE_I = 571;
constexpr uint16_t NV_WCDMA_TX_LIN_MASTER_3_I = 2010;
constexpr uint16_t NV_WCDMA_2100_TX_LIN_MASTER_0_ENH_I = 5059;
constexpr uint16_t NV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I = 5459;
// The calibration items the CNV backup covers.
extern const std::array<uint16_t, 6> kCalibrationItems;

// The IMEI text of a phone and its NV 550 encoding (length byte 8, then nibbles).
std::string DefaultImei(int comPort);
std::vector<uint8_t> EncodeImei(const std::string& digits15);
// The factory information text (17 characters) of a phone.
std::string DefaultFactoryInfo(int comPort);

// Lower-case hexadecimal text of bytes, and of their SHA-256 digest (the report's digests).
std::string Hex(const uint8_t* p, size_t n);
std::string Sha256Hex(const uint8_t* p, size_t n);

}  // namespace qx::emu
