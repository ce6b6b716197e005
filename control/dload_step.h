// The phone's download step record: how far a download has come, and the mark that a calibration
// backup was taken. Served in both protocols; the exchange's communication mode picks the request:
// the maker's DLOAD command 0x60 in download mode, DIAG subsystem 0xFB otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "diag/command_set.h"

struct STEP_INFO {
  uint16_t wStep = 0;
  uint16_t wAuthMark = 0;  // also the CNV flag: 1 = a calibration backup was taken
  uint16_t wExtra = 0;     // returned by the phone with the record; not interpreted
};

// Download-mode command and its sub-commands.
constexpr uint8_t DLOAD_STEP_CMD = 0x60;
constexpr uint8_t DLOAD_GET_CURRENT_STEP = 0x00;
constexpr uint8_t DLOAD_SET_CURRENT_STEP = 0x01;
// DIAG subsystem and its commands.
constexpr uint8_t DLOAD_DIAG_SUBSYS = 0xFB;
constexpr uint16_t DLOAD_DIAG_GET_CURRENT_STEP = 1;
constexpr uint16_t DLOAD_DIAG_SET_CURRENT_STEP = 2;
constexpr uint16_t DLOAD_DIAG_LOGO_DISPLAY = 5;

// The record's requests and answers as bytes, in the form of either protocol (bDload: 60 00 / 60 01,
// else 4B FB 01 00 / 4B FB 02 00). Fields are little-endian and follow the request's head. An encoder
// returns the request's length, 0 when `out` cannot hold it; a decoder nullopt when a field lies outside
// the answer (a bare acknowledgement in download mode carries no record).
[[nodiscard]] size_t EncodeStepGet(std::span<uint8_t> out, bool bDload);
[[nodiscard]] size_t EncodeStepSet(std::span<uint8_t> out, bool bDload, uint16_t step, uint16_t mark);
// 4B FB 05 00 (DIAG only).
[[nodiscard]] size_t EncodeLogoDisplay(std::span<uint8_t> out);
struct SStepAnswer {
  STEP_INFO info;       // the get answer's three words; the set answer's step and mark
  uint32_t status = 0;  // 0: done
};
[[nodiscard]] std::optional<SStepAnswer> DecodeStepGet(std::span<const uint8_t> rsp, bool bDload);
[[nodiscard]] std::optional<SStepAnswer> DecodeStepSet(std::span<const uint8_t> rsp, bool bDload);
// The logo answer's status word.
[[nodiscard]] std::optional<uint32_t> DecodeLogoStatus(std::span<const uint8_t> rsp);

class CDloadStep : public CCommandSet {
 public:
  ~CDloadStep() override = default;

  [[nodiscard]] bool GetCurrentStep(STEP_INFO& info);
  // Fills wAuthMark and wExtra only.
  [[nodiscard]] bool GetCnvFlag(STEP_INFO& info);
  // Writes the mark word and keeps the phone's current step (read first).
  [[nodiscard]] bool SetCnvFlag(uint16_t flag);
  [[nodiscard]] bool SetCurrentStep(uint16_t step, uint16_t mark);
  // DIAG mode only.
  [[nodiscard]] bool DisplayLogo();

 protected:
  // The step record is read and written in both modes: DIAG's check and download mode's.
  void BindAnswerChecks() override;

 private:
  bool IsDload() const;
  // Sends the get request; info gets the three words. pszFail is logged on an exchange failure.
  bool ReadRecord(STEP_INFO& info, const char* pszFail);
  bool WriteRecord(uint16_t step, uint16_t mark);
};
