/*
 * Estimates how far one phone has come and how long it still needs. Status texts from the plug-in
 * are mapped to steps, and PhoneRoad moves forward through them, timing each one; RoadTimes
 * supplies the expected length of a step, modelled at first and averaged from successful phones
 * later. Begin has to come first, since Status and End are ignored and LeftMs gives -1 without an
 * active phone. End feeds the measured times back into RoadTimes for the phones that follow.
 */
#include "host/phone_road.h"

#include <algorithm>

namespace qxhost {

namespace {

// Image type ids of the container, by the road's write steps.
constexpr int kTypeAmss = 3;
constexpr int kTypeModule = 5;
constexpr int kTypeEfs = 6;
constexpr int kTypeLogo = 16;
constexpr int kTypeDbl = 24;
constexpr int kTypeFsbl = 25;
constexpr int kTypeOsbl = 26;
// A step the clock measures rather than the plug-in's percentage is never shown as done before its end.
constexpr double kTimedStepCap = 0.95;

size_t Index(RoadStage stage) { return static_cast<size_t>(stage); }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

struct WriteStep {
  RoadStage stage;
  int type;
  const char* status;
  const char* words;
};
// One row per image write, shared by StageOf, the time model and Words, so a status text changed
// here changes in all three.
constexpr WriteStep kWrites[] = {
    {RoadStage::Dbl, kTypeDbl, "FLASHING DBL", "writing boot loader 1"},
    {RoadStage::Fsbl, kTypeFsbl, "FLASHING FSBL", "writing boot loader 2"},
    {RoadStage::Osbl, kTypeOsbl, "FLASHING OSBL", "writing boot loader 3"},
    {RoadStage::Logo, kTypeLogo, "FLASHING FLEXIBLE LOGO", "writing start-up logo"},
    {RoadStage::Amss, kTypeAmss, "AMSS WRITING", "writing modem software"},
    {RoadStage::Efs, kTypeEfs, "EFS GANG WRITING", "writing file system"},
};

uint64_t ImageBytes(const ImageSizes& images, int type) {
  auto it = images.find(type);
  return it == images.end() ? 0 : it->second;
}

// The step a status text names, or -1 for a text that belongs to whatever step runs ("Close Port", the
// phone's model name).
int StageOf(const std::string& text, RoadStage current) {
  for (const WriteStep& write : kWrites)
    if (text == write.status) return static_cast<int>(write.stage);
  if (text == "Load Bin" || text == "BACKUP CNV" || text == "BACKUP NV" || text == "Battery Level")
    return static_cast<int>(RoadStage::Prepare);
  if (text == "Change Dload") return static_cast<int>(RoadStage::Switch);
  if (text == "TRUSTED MODE" || text == "Write RAM") return static_cast<int>(RoadStage::Loader);
  // Exact image texts were matched above, so this takes the remaining writes. They put the road at
  // Dbl at least, but max keeps a later step where it is.
  if (text == "Write Flash" || StartsWith(text, "FLASHING ")) {
    if (text == "FLASHING MODULE...") return static_cast<int>(RoadStage::Finish);
    return std::max(static_cast<int>(current), static_cast<int>(RoadStage::Dbl));
  }
  if (StartsWith(text, "ERASE EFS")) return static_cast<int>(RoadStage::Efs);
  if (text == "Reset") return std::max(static_cast<int>(current), static_cast<int>(RoadStage::Restart));
  if (text == "ERASING MODULE" || text == "Erase Module" || text == "Write Module" || text == "RESTORE NV" ||
      StartsWith(text, "Restoring NV") || text == "OK")
    return static_cast<int>(RoadStage::Finish);
  return -1;
}

}  // namespace

RoadTimes::RoadTimes(const RoadSetup& setup) : m_setup(setup) {
  auto writeMs = [&](int type) {
    return static_cast<double>(ImageBytes(setup.images, type)) * 1000.0 / setup.linkBytesPerSecond;
  };
  // At time scale 1: the plug-in's fixed waits (40 s after the switch, 10 s in the box transport; 100 s
  // after the reset) and each image's bytes over the link.
  m_modelMs[Index(RoadStage::Prepare)] = 3000;
  m_modelMs[Index(RoadStage::Switch)] = setup.transport == 2 ? 10000 : 40000;
  m_modelMs[Index(RoadStage::Loader)] = 2000;
  // A write has a 500 ms base, so 10,000,000 bytes at 5,000,000 bytes per second give 2500 ms, and
  // an image the container lacks still counts 500 ms.
  for (const WriteStep& write : kWrites) m_modelMs[Index(write.stage)] = 500 + writeMs(write.type);
  m_modelMs[Index(RoadStage::Restart)] = 100000;
  m_modelMs[Index(RoadStage::Finish)] = 3000 + writeMs(kTypeModule);
  for (double& ms : m_modelMs) ms *= setup.timeScale;
}

double RoadTimes::ExpectedMs(RoadStage stage) const {
  size_t i = Index(stage);
  // Measured times replace the model after the first successful phone that went through this step:
  // 30 s and 34 s give 32 s. They are real durations, so the time scale isn't applied to them.
  return m_count[i] > 0 ? m_sumMs[i] / m_count[i] : m_modelMs[i];
}

void RoadTimes::Learn(const std::array<int64_t, kRoadStages>& stepMs,
                      const std::array<bool, kRoadStages>& seen) {
  for (size_t i = 0; i < kRoadStages; ++i) {
    // A skipped step has no duration; counting it as zero would drag the average down. The minimum
    // of 1 ms keeps a learned average above zero.
    if (!seen[i]) continue;
    m_sumMs[i] += static_cast<double>(std::max<int64_t>(stepMs[i], 1));
    ++m_count[i];
  }
}

void PhoneRoad::Begin(int64_t nowMs) {
  *this = PhoneRoad();
  m_active = true;
  m_beginMs = nowMs;
  m_stageStartMs = nowMs;
  // Enter marks a step only on a move, so the first one is marked here.
  m_seen[Index(RoadStage::Prepare)] = true;
}

void PhoneRoad::Enter(RoadStage stage, int64_t nowMs) {
  // The old step's time must be booked before m_stage and the start time are overwritten. The
  // percentage goes back to 0 because it belonged to the old step.
  m_stepMs[Index(m_stage)] += nowMs - m_stageStartMs;
  m_stage = stage;
  m_stageStartMs = nowMs;
  m_percent = 0;
  m_seen[Index(stage)] = true;
}

void PhoneRoad::Status(const std::string& text, int64_t nowMs) {
  if (!m_active) return;
  int stage = StageOf(text, m_stage);
  // A phone already in download mode skips the first steps: the road only moves on.
  if (stage > static_cast<int>(m_stage)) Enter(static_cast<RoadStage>(stage), nowMs);
}

double PhoneRoad::StageFraction(int64_t nowMs, const RoadTimes& times) const {
  // The plug-in's percentage where it gives one (the image writes, the applications), the clock otherwise.
  if (m_percent > 0) return m_percent / 100.0;
  // 20 s into a 40 s step gives 0.5; at 60 s the cap holds it at 0.95.
  double expected = times.ExpectedMs(m_stage);
  if (expected <= 0) return 0;
  return std::min(kTimedStepCap, static_cast<double>(nowMs - m_stageStartMs) / expected);
}

double PhoneRoad::Ratio(int64_t nowMs, const RoadTimes& times) {
  if (!m_active) return m_shown;
  double total = 0;
  double done = 0;
  for (size_t i = 0; i < kRoadStages; ++i) {
    double expected = times.ExpectedMs(static_cast<RoadStage>(i));
    total += expected;
    // Steps count by expected time, not by number: 50 s passed plus half of a 40 s step out of 200
    // s gives 0.35. Skipped steps count as done.
    if (i < Index(m_stage)) done += expected;
  }
  done += times.ExpectedMs(m_stage) * StageFraction(nowMs, times);
  double ratio = total > 0 ? std::min(0.99, done / total) : 0;
  // Averages may change while a phone runs, so the highest ratio is kept and the value doesn't
  // fall back during a phone; 1.0 is left to End.
  m_shown = std::max(m_shown, ratio);
  return m_shown;
}

int64_t PhoneRoad::LeftMs(int64_t nowMs, const RoadTimes& times) const {
  if (!m_active) return -1;
  // A timed step that overruns still leaves 5 percent: 2 s of a 40 s step.
  double left = times.ExpectedMs(m_stage) * (1.0 - StageFraction(nowMs, times));
  for (size_t i = Index(m_stage) + 1; i < kRoadStages; ++i)
    left += times.ExpectedMs(static_cast<RoadStage>(i));
  return static_cast<int64_t>(left);
}

void PhoneRoad::End(int64_t nowMs, bool ok, RoadTimes& times) {
  if (!m_active) return;
  m_stepMs[Index(m_stage)] += nowMs - m_stageStartMs;
  m_stageStartMs = nowMs;
  // A failed phone stopped partway, so its times would distort the averages; it teaches nothing
  // and keeps its last ratio.
  if (ok) {
    times.Learn(m_stepMs, m_seen);
    m_shown = 1.0;
  }
  m_active = false;
}

std::string PhoneRoad::Words(const std::string& status, const ImageSizes& images) const {
  for (const WriteStep& write : kWrites)
    if (status == write.status) {
      uint64_t bytes = ImageBytes(images, write.type);
      return std::string(write.words) + (bytes > 0 ? " " + SizeWords(bytes) : "");
    }
  if (StartsWith(status, "-.ERROR")) {
    ResultAdvice advice = AdviceFor(ResultCodeOf(status));
    return "failed: error " + std::to_string(advice.code) + (advice.text.empty() ? "" : " " + advice.text);
  }
  struct Word {
    const char* status;
    const char* words;
  };
  static const Word kWords[] = {
      {"Load Bin", "preparing the firmware"},
      {"BACKUP CNV", "saving the calibration"},
      {"BACKUP NV", "saving the phone's settings"},
      {"Battery Level", "checking the battery"},
      {"Change Dload", "switching to download mode"},
      {"TRUSTED MODE", "unlocking the download"},
      {"Write RAM", "loading the flash loader"},
      {"Write Flash", "writing the firmware"},
      {"Reset", "restarting the phone"},
      {"ERASING MODULE", "removing old applications"},
      {"Erase Module", "removing old applications"},
      {"FLASHING MODULE...", "writing applications"},
      {"Write Module", "writing applications"},
      {"RESTORE NV", "restoring the phone's settings"},
      {"OK", "done"},
  };
  for (const Word& word : kWords)
    if (status == word.status) return word.words;
  if (StartsWith(status, "Restoring NV")) return "restoring the phone's settings";
  if (StartsWith(status, "ERASE EFS")) return "erasing the file system";
  // The same text can come in different steps, so the current step decides its meaning.
  if (status == "Close Port") {
    switch (m_stage) {
      case RoadStage::Switch:
        return "waiting for the phone in download mode";
      case RoadStage::Restart:
        return "waiting for the phone to restart";
      default:
        return "closing the port";
    }
  }
  // An unlisted text, such as a model name, is shown as it came.
  return status;
}

}  // namespace qxhost
