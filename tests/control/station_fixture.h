// Downloads against emulated phones in this process: a station of phones on pseudo-terminals (or behind
// the emulated port box), a small firmware in the image table, the clock scaled down, and a message sink
// on the test thread that records every step message and text while the download runs on a worker.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "container/image_table.h"
#include "control/controller.h"
#include "efs/efs_image_writer.h"
#include "emulator/station.h"
#include "link/serial.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/message_sink.h"
#include "platform/settings.h"
#include "plugin/host_params.h"
#include "plugin/result_codes.h"
#include "portbox/pebble_comm.h"
#include "tests/portbox/test_ports.h"

namespace qxtest {

// The images of the port instance's mask, small enough for a fast run; AMSS ends inside a packet.
inline std::vector<uint8_t> TestImage(int nType, size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(nType + 1);
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

struct SImageSize {
  int nType;
  size_t n;
};
constexpr SImageSize kTestFirmware[] = {
    {IMAGE_PARTITION_TBL, 512},  {IMAGE_AMSS, 40000 + 17}, {IMAGE_EFS_GANG, 20000},
    {IMAGE_FLEXIBLE_LOGO, 9000}, {IMAGE_DBL, 4097},        {IMAGE_FSBL, 5000},
    {IMAGE_OSBL, 6000},
};

// Puts the test firmware into the process-wide image table (and takes it out again).
class CTestFirmware {
 public:
  CTestFirmware() {
    ResetImageTable();
    for (const SImageSize& s : kTestFirmware) Put(s.nType, TestImage(s.nType, s.n));
  }
  ~CTestFirmware() { ResetImageTable(); }
  static void Put(int nType, const std::vector<uint8_t>& data) {
    ST_IMAGE_ENTRY& e = g_ImageTable[nType];
    delete[] e.pData;
    e.pData = new uint8_t[data.size()];
    std::copy(data.begin(), data.end(), e.pData);
    e.dwSize = static_cast<uint32_t>(data.size());
    e.bLoaded = 1;
  }
  static void Drop(int nType) { FreeImage(nType); }
  static std::vector<uint8_t> Bytes(int nType) {
    const ST_IMAGE_ENTRY& e = g_ImageTable[nType];
    return std::vector<uint8_t>(e.pData, e.pData + e.dwSize);
  }
};

// Step messages and texts as they reached the dialog, in order: "step 206 0", "text 3 BACKUP CNV".
class CSeen {
 public:
  std::vector<std::string> messages;
  qx::MessageSink sink{[this](const qx::Message& m) -> intptr_t {
    if (m.msg == qx::kWmCopyData)
      messages.push_back("text " + std::to_string(m.copyClass) + " " + m.text);
    else
      messages.push_back("step " + std::to_string(m.wParam) + " " + std::to_string(m.lParam));
    return 1;
  }};
  int Count(const std::string& s) const {
    return static_cast<int>(std::count(messages.begin(), messages.end(), s));
  }
  bool Has(const std::string& s) const { return Count(s) > 0; }
  // Steps only, progress positions (205) left out except 99.
  std::vector<std::string> Steps() const {
    std::vector<std::string> v;
    for (const auto& m : messages)
      if (m.rfind("step ", 0) == 0 && (m.rfind("step 205 ", 0) != 0 || m == "step 205 99")) v.push_back(m);
    return v;
  }
};

// Runs f on a worker thread while the calling thread handles the dialog's messages; returns f's result.
template <class F>
auto RunPumping(F&& f) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  // Bounded: a hang shows as a failed test, not a stuck run.
  const uint64_t end = qx::RealMs() + 120000;
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && qx::RealMs() < end)
    qx::PumpThreadMessages(5);
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the download hung";
  auto r = fut.get();
  while (qx::PumpThreadMessages(0) > 0) {
  }
  return r;
}

struct SStationSetup {
  bool box = false;
  int hostType = 21;
  std::string scenario;  // fault lines
  std::vector<std::string> phoneSettings;
  qx::emu::PhoneMode startMode = qx::emu::PhoneMode::Normal;
  std::vector<int> ports{41};
  // The clock's scale while the station runs (see StartStation).
  double timeScale = 0.01;
};

class StationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) PrintLogTail(200);
    StopStation();
  }
  // The end of the plug-in's log, for a failed case.
  void PrintLogTail(size_t nLines) const {
    const std::string log = Log();
    size_t pos = log.size();
    for (size_t i = 0; i < nLines && pos > 0 && pos != std::string::npos; ++i) pos = log.rfind('\n', pos - 1);
    std::cerr << "---- log tail ----\n" << log.substr(pos == std::string::npos ? 0 : pos) << "\n";
  }

  // Starts the station with the clock 100 times faster: the 40 s and 100 s waits take 0.4 s and 1 s, which
  // still leaves a phone thread delayed by a loaded machine the time it needs to come back.
  void StartStation(const SStationSetup& setup) {
    m_strLog = m_dir.Path() + "/qxflash_log.txt";
    // GetLogFile opens the default log when it finds the log closed: keep the one pointer.
    CSTLogFile* pLog = GetLogFile();
    pLog->Close();
    // The log keeps earlier runs; each station of a test reads only its own lines.
    std::remove(m_strLog.c_str());
    pLog->Open(m_strLog.c_str());
    qx::SetTimeScale(setup.timeScale);
    m_nTransport = g_nTransportMode;
    m_nHostType = g_nHostType;
    g_nTransportMode = setup.box ? 2 : 0;
    g_nHostType = setup.hostType;
    if (setup.box) {
      // Test processes run in parallel: each takes its own listening and reset ports.
      const int nBase = qxtest::TestPortBase();
      qx::GetSettings().Set("box_port_base", std::to_string(nBase));
      qx::GetSettings().Set("box_reset_port", std::to_string(nBase + 19));
      PebbleComm_Init();
    }
    qx::emu::StationOptions opt;
    opt.ports = setup.ports;
    opt.box = setup.box;
    opt.startMode = setup.startMode;
    opt.phoneSettings = setup.phoneSettings;
    if (!setup.scenario.empty()) {
      opt.scenario = std::make_shared<qx::emu::CScenario>();
      std::string err;
      ASSERT_TRUE(opt.scenario->Parse(setup.scenario, &err)) << err;
    }
    m_station = std::make_unique<qx::emu::CStation>(opt);
    std::string err;
    ASSERT_TRUE(m_station->Start(&err)) << err;
  }
  void StopStation() {
    if (!m_station) return;
    GetLogFile()->Close();
    m_station->Stop();
    m_station.reset();
    if (g_nTransportMode == 2) {
      PebbleComm_Cleanup();
      qx::GetSettings().Set("box_port_base", "3960");
      qx::GetSettings().Set("box_reset_port", "6000");
    }
    g_nTransportMode = m_nTransport;
    g_nHostType = m_nHostType;
    qx::SetTimeScale(1.0);
  }
  // The plug-in's log so far.
  std::string Log() const {
    std::ifstream f(m_strLog, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  qx::emu::CEmuPhone& Phone(int nCom = 41) { return *m_station->Phone(nCom); }

  static ST_DL_PARAM Param(CWnd* pWnd, int nMode = 1, int nCom = 41) {
    ST_DL_PARAM p;
    p.pWnd = pWnd;
    p.nMode = nMode;
    p.nComPort = nCom;
    p.dwImageMask = IMAGE_MASK_HOST;
    p.dwOption = kPortOptions;
    p.nMsgId = kStepMessageId;
    return p;
  }

  // Points the settings of the NV backup (mode 5) and restore (mode 6) at one file in the test's folder,
  // so a restore reads what the backup wrote; its path.
  std::string UseNvTestFile() {
    const std::string strFile = m_dir.Path() + "/nv_test.nv2";
    qx::GetSettings().Set("nv_backup_test_file", strFile);
    qx::GetSettings().Set("nv_restore_test_file", strFile);
    return strFile;
  }

  // The step-record procedure from step 1 with the container's module image, on a phone that holds an old
  // module (start the station with step=0 and mark=0 for a fresh phone): what it removes and writes shows
  // in the phone's file system.
  ST_DL_PARAM StepProcedureOverAnOldModule(CSeen& seen) {
    {
      auto lock = Phone().Model().Lock();
      Phone().Model().efs.nodes["QXAPP/Pxo/old.mod"] = qx::emu::EfsNode{false, {1, 2, 3}};
    }
    CTestFirmware::Put(IMAGE_MODULE, DemoModuleImage());
    ST_DL_PARAM p = Param(&seen.sink, CTRL_MODE_STEP);
    p.dwImageMask |= 1u << IMAGE_MODULE;
    p.wInitStep = 1;
    return p;
  }

  // One run of the port instance's download on COM41; the controller's result code in *pCode.
  int Run(CSeen& seen, const ST_DL_PARAM& param, int nQuiet = 0, int* pCode = nullptr) {
    CController ctrl(param);
    ctrl.SetParam(param);
    const int r = RunPumping([&] { return ctrl.RunDownload(nQuiet); });
    if (pCode) *pCode = LastError(seen);
    return r;
  }
  // The result code of the last step 100, or 0.
  static int LastError(const CSeen& seen) {
    for (auto it = seen.messages.rbegin(); it != seen.messages.rend(); ++it)
      if (it->rfind("step 100 ", 0) == 0) return std::stoi(it->substr(9));
    return 0;
  }

  qx::emu::CTempDeviceDir m_dir;
  CTestFirmware m_firmware;
  std::unique_ptr<qx::emu::CStation> m_station;
  int m_nTransport = 0;
  int m_nHostType = 21;
  std::string m_strLog;
};

}  // namespace qxtest
