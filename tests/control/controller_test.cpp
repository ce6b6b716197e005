// The controller of this build: it cannot flash and says so through the dialog's messages.
#include "control/controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/message_sink.h"
#include "platform/settings.h"
#include "plugin/host_params.h"
#include "plugin/result_codes.h"

namespace {

struct SSeen {
  std::vector<std::string> messages;
  qx::MessageSink sink{[this](const qx::Message& m) -> intptr_t {
    if (m.msg == qx::kWmCopyData)
      messages.push_back("text " + std::to_string(m.copyClass) + " " + m.text);
    else
      messages.push_back("step " + std::to_string(m.wParam) + " " + std::to_string(m.lParam));
    return 1;
  }};
};

ST_DL_PARAM Param(CWnd* pWnd) {
  ST_DL_PARAM p;
  p.pWnd = pWnd;
  p.nMode = 1;
  p.nComPort = 41;
  p.dwImageMask = kPortImageMask;
  p.dwOption = kPortOptions;
  p.nMsgId = kStepMessageId;
  return p;
}

TEST(ControllerTest, RunReportsThatNoDownloadProcedureIsAvailable) {
  SSeen seen;
  CController ctrl(ST_DL_PARAM{});
  ctrl.SetParam(Param(&seen.sink));
  EXPECT_EQ(ctrl.RunDownload(0), 0);
  qx::PumpThreadMessages(0);
  EXPECT_EQ(seen.messages,
            (std::vector<std::string>{"text 3 Download procedures not available", "step 100 9000"}));
  EXPECT_STREQ(ResultCodeText(QX3G_ERROR_NOT_AVAILABLE), "");

  // A quiet run posts no error report; without a window nothing is sent at all.
  seen.messages.clear();
  EXPECT_EQ(ctrl.RunDownload(1), 0);
  qx::PumpThreadMessages(0);
  EXPECT_EQ(seen.messages, std::vector<std::string>{"text 3 Download procedures not available"});
  ctrl.SetParam(Param(nullptr));
  EXPECT_EQ(ctrl.RunDownload(0), 0);
}

TEST(ControllerTest, IdentityReadsGivePlaceholdersWithoutAnAnsweringPhone) {
  // The COM device of an empty device folder: the port does not open.
  const int nTransport = g_nTransportMode;
  g_nTransportMode = 0;
  qx::GetSettings().Set("device_dir", "/nonexistent-qxflash-devices");
  CController ctrl(Param(nullptr));
  EXPECT_FALSE(ctrl.OpenPort(41));
  g_nTransportMode = nTransport;
  qx::GetSettings().Reload();
  EXPECT_EQ(ctrl.GetBootMode(), kBootModeNone);
  EXPECT_EQ(ctrl.GetFactoryInfo(), "DIAG_READ_FAIL");
  std::string strImei;
  EXPECT_EQ(ctrl.GetFactoryInfoDload(strImei), "DLOAD_READ_FAIL");
  EXPECT_EQ(strImei, "NOT_ACTIVE______");
}

}  // namespace
