// One progress for the whole phone. The plug-in reports a status text per step and a percentage that
// restarts for every image; the road puts the steps in their order and weighs each by what it costs: the
// fixed waits for a phone that leaves the bus, the bytes of each image over the link, and once phones have
// been flashed here, what each step really took on this station. The ratio only rises.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/phone_text.h"

namespace qxhost {

enum class RoadStage {
  Prepare,  // identity, calibration backup
  Switch,   // the switch to download mode and the wait for the phone to come back
  Loader,   // the flash loader, trusted mode
  Dbl,
  Fsbl,
  Osbl,
  Logo,
  Amss,
  Efs,
  Restart,  // the reset into the new software and the wait for it
  Finish,   // applications, settings restore, closing
};
inline constexpr size_t kRoadStages = 11;

// What the station knows before any phone: image sizes, the transport, the clock's scale.
struct RoadSetup {
  ImageSizes images;
  int transport = 1;
  double timeScale = 1.0;
  double linkBytesPerSecond = 1.2e6;
};

// Expected real milliseconds of every step: the model first, then the average of what the steps took on
// this station's phones that finished OK. Not thread-safe (the station holds its lock).
class RoadTimes {
 public:
  explicit RoadTimes(const RoadSetup& setup = RoadSetup());
  double ExpectedMs(RoadStage stage) const;
  // A phone that went the whole road: the real time of every step it passed through.
  void Learn(const std::array<int64_t, kRoadStages>& stepMs, const std::array<bool, kRoadStages>& seen);
  const RoadSetup& Setup() const { return m_setup; }

 private:
  RoadSetup m_setup;
  std::array<double, kRoadStages> m_modelMs{};
  std::array<double, kRoadStages> m_sumMs{};
  std::array<int, kRoadStages> m_count{};
};

class PhoneRoad {
 public:
  void Begin(int64_t nowMs);
  bool Active() const { return m_active; }
  // A status text of the plug-in; moves the road forward when it names a later step.
  void Status(const std::string& text, int64_t nowMs);
  // The plug-in's percentage of the current step.
  void Percent(int percent) { m_percent = percent < 0 ? 0 : percent > 100 ? 100 : percent; }
  // 0 to 1, never lower than before for this phone.
  double Ratio(int64_t nowMs, const RoadTimes& times);
  int64_t ElapsedMs(int64_t nowMs) const { return m_active ? nowMs - m_beginMs : 0; }
  // Expected time to the end of the road; -1 before Begin.
  int64_t LeftMs(int64_t nowMs, const RoadTimes& times) const;
  // The phone finished: with ok, every step's time goes into times.
  void End(int64_t nowMs, bool ok, RoadTimes& times);
  RoadStage Stage() const { return m_stage; }
  // The current step in the words of the line, e.g. "writing modem software 8.4 MB".
  std::string Words(const std::string& status, const ImageSizes& images) const;

 private:
  double StageFraction(int64_t nowMs, const RoadTimes& times) const;
  void Enter(RoadStage stage, int64_t nowMs);

  bool m_active = false;
  int64_t m_beginMs = 0;
  RoadStage m_stage = RoadStage::Prepare;
  int64_t m_stageStartMs = 0;
  int m_percent = 0;
  double m_shown = 0;
  std::array<int64_t, kRoadStages> m_stepMs{};
  std::array<bool, kRoadStages> m_seen{};
};

}  // namespace qxhost
