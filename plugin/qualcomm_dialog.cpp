/*
 * Turns the download code's messages into reports for the host, and finds, attaches and resets the
 * phone on one port. Texts and step messages enter through the window made by Create, pass
 * Dispatch and leave through Report. AttachPhone makes the controller that DoDownload later runs,
 * so attaching must come first. The transport mode decides whether a phone is looked for through
 * the port box or in the USB port list.
 */
#include "plugin/qualcomm_dialog.h"

#include <cstdio>

#include "log/st_log_file.h"
#include "platform/clock.h"
#include "plugin/host_params.h"
#include "plugin/result_codes.h"
#include "portbox/pebble_comm.h"

namespace {

// Fixed status texts of the steps that have one.
const char* StepStatusText(uintptr_t nStep) {
  switch (nStep) {
    case TYPE_WPARAM_BATTERY_LEVEL_CHECK:
      return "Battery Level";
    case TYPE_WPARAM_ERASE_MODULE:
      return "Erase Module";
    case TYPE_WPARAM_CHANGE_DLOAD:
      return "Change Dload";
    case TYPE_WPARAM_WRITE_AMSS_TO_RAM:
      return "Write RAM";
    case TYPE_WPARAM_WRITE_TO_FLASH:
      return "Write Flash";
    case TYPE_WPARAM_RESET_THE_PHONE_1ST:
    case TYPE_WPARAM_RESET_THE_PHONE_2ND:
      return "Reset";
    case TYPE_WPARAM_WRITE_MODULE:
      return "Write Module";
    case TYPE_WPARAM_UPGRADE_OK:
      return "OK";
    case TYPE_WPARAM_ERASE_MEDIA:
      return "Erase Media";
    case TYPE_WPARAM_WRITE_MEDIA:
      return "Write Media";
    case TYPE_WPARAM_LOAD_BIN:
      return "Load Bin";
    // Null sends OnStepMessage on to its error, progress and region branches.
    default:
      return nullptr;
  }
}

const char* RegionPrefix(uintptr_t nStep) {
  switch (nStep) {
    case TYPE_WPARAM_REGION_H3G:
      return "H3G";
    case TYPE_WPARAM_REGION_ORG:
      return "ORG";
    case TYPE_WPARAM_REGION_VDF:
      return "VDF";
    default:
      return nullptr;
  }
}

}  // namespace

CQualcommClass::CQualcommClass(const qx::SPortSeams& seams) : m_nComPort(0), m_seams(seams) {
  m_mapErrorText.reserve(17);
  InitErrorText();
}

CQualcommClass::~CQualcommClass() {
  // The controller and the parts it owns point at the window and still talk while they go (the phone
  // port says "Close Port" when it closes), so the window must outlive them. It stops taking messages
  // first: whatever they say now is dropped instead of reaching a host that is deleting this port.
  if (m_pWnd) m_pWnd->Close();
  m_pController.reset();
  m_pWnd.reset();
}

void CQualcommClass::Create() {
  // The callback captures this, so the object must stay at its address for as long as the window
  // exists.
  m_pWnd = std::make_unique<qx::MessageSink>([this](const qx::Message& msg) { return Dispatch(msg); });
}

void CQualcommClass::InitErrorText() {
  // The cast matches the one in OnStepMessage's lookup, so negative codes are found too. A code
  // listed twice keeps its last text.
  for (const ST_RESULT_TEXT& e : g_ResultText) m_mapErrorText[static_cast<uint32_t>(e.nCode)] = e.pszText;
}

void CQualcommClass::Report(int, int, const std::string&) {}

intptr_t CQualcommClass::Dispatch(const qx::Message& msg) {
  if (msg.msg == qx::kWmCopyData) return OnCopyData(msg.copyClass, msg.text);
  if (msg.msg == kStepMessageId) return OnStepMessage(msg.wParam, msg.lParam);
  return 0;
}

int CQualcommClass::OnCopyData(uintptr_t dwData, const std::string& strText) {
  // Classes 0 to 3 all reach the host as code 2, without the class number. The value is unsigned,
  // so a negative class arrives as a huge number and is refused.
  if (dwData > 3) return 0;
  Report(2, 0, strText);
  return 1;
}

intptr_t CQualcommClass::OnStepMessage(uintptr_t nMode, intptr_t lParam) {
  const int nValue = static_cast<int>(lParam);
  Trace(GetLogFile(), "nMode:%5d lParam:%5d\n", static_cast<int>(nMode), nValue);
  char szText[64];
  if (const char* pszStatus = StepStatusText(nMode)) {
    Report(2, 0, pszStatus);
    // A station host gets a second notification for a finished phone, code 4 with the value 100.
    if (nMode == TYPE_WPARAM_UPGRADE_OK && qx::IsStationHost()) Report(4, 100, "");
  } else if (nMode == TYPE_WPARAM_UPGRADE_ERROR) {
    // A code without a text is still reported by number: an unlisted 999 becomes "-.ERROR 999 : "
    // with nothing after the colon.
    auto it = m_mapErrorText.find(static_cast<uint32_t>(nValue));
    const std::string strError = "-.ERROR " + std::to_string(nValue) + " : " +
                                 (it != m_mapErrorText.end() ? it->second : std::string());
    Report(qx::IsStationHost() ? 3 : 2, 0, strError);
  } else if (nMode == TYPE_WPARAM_PROGRESS) {
    // The host expects a prefix notification before every position; its counter never moves.
    const int nCounter = 0;
    std::snprintf(szText, sizeof szText, "%d", nCounter);
    Report(65535, 0, szText);
    Report(1, nValue, "");
  } else if (const char* pszPrefix = RegionPrefix(nMode)) {
    std::snprintf(szText, sizeof szText, "%s - %s", pszPrefix, RegionCode(nValue));
    Report(2, 0, szText);
  } else {
    Report(2, 0, "-.Unknown");
    Report(3, 0, "");
    return 0;
  }
  return 1;
}

int CQualcommClass::DoDownload(int nQuiet) {
  try {
    if (!m_pController) return 0;
    // Each run gets a fresh parameter set. The one used in AttachPhone carried only the mode and
    // port; the window, image mask, options and message id are added here.
    ST_DL_PARAM param;
    param.pWnd = Window();
    param.nMode = 1;
    param.nComPort = m_nComPort;
    param.dwImageMask = IMAGE_MASK_HOST;
    param.dwOption = kPortOptions;
    param.nMsgId = kStepMessageId;
    m_pController->SetParam(param);
    return m_pController->RunDownload(nQuiet);
  } catch (...) {
    return 0;
  }
}

int CQualcommClass::OpenBoxLink() {
  const int nResult = m_seams.pPortBox->Open(m_nComPort);
  // Only the first address error fills the text and writes the log line. CBizDownload's wait loops
  // test this text and give up on the port once it is set.
  if (nResult == PEBBLE_ERR_ADDR && m_strBoxPortProblem.empty()) {
    const int nTcpPort = PebbleListenPort(m_nComPort);
    m_strBoxPortProblem = "BOX PORT " + std::to_string(nTcpPort) + " IN USE";
    Trace(GetLogFile(),
          "[COM%d] Box link :: TCP port %d cannot be bound (in use or not available): another program "
          "serves this port; it takes no phone",
          m_nComPort, nTcpPort);
  }
  return nResult;
}

int CQualcommClass::IsPortReleased() {
  if (qx::IsPortBoxTransport()) {
    qx::IPortBox& box = *m_seams.pPortBox;
    // A box link that cannot be opened or queried counts as a released port, so the wait moves on
    // to AttachPhone.
    if (OpenBoxLink() != 0) return 1;
    int bConnected = 0;
    if (box.IsConnected(m_nComPort, &bConnected) != 0) {
      box.Close(m_nComPort);
      return 1;
    }
    // A live connection means the previous phone is still there. It is closed before returning, so
    // the next poll opens the link again instead of seeing the old one.
    if (bConnected) {
      box.Close(m_nComPort);
      return 0;
    }
    return 1;
  }
  try {
    return m_seams.pPortTest->IsPresent(m_nComPort) ? 0 : 1;
  } catch (...) {
    // Unlike a box error, a failed listing counts as still present: phase 1 polls again rather
    // than taking the same phone for a new one.
    Report(2, 0, "DIS: Exception");
    return 0;
  }
}

int CQualcommClass::AttachPhone() {
  try {
    if (qx::IsPortBoxTransport()) {
      qx::IPortBox& box = *m_seams.pPortBox;
      if (OpenBoxLink() != 0) return 0;
      int bConnected = 0;
      if (box.IsConnected(m_nComPort, &bConnected) != 0 || !bConnected) return 0;
    } else if (!m_seams.pPortTest->IsPresent(m_nComPort)) {
      return 0;
    }
    // The previous phone's controller goes before the new one is made, so a failure below leaves
    // none and DoDownload returns 0.
    m_pController.reset();
    ST_DL_PARAM param;
    param.nMode = 1;
    param.nComPort = m_nComPort;
    m_pController = m_seams.pControllers->Create(param);
    if (!m_pController) return 0;
    // Only the box transport opens the port here; for USB, IdentifyPhone opens it later. If
    // opening fails, the controller is dropped and the next poll starts over.
    if (qx::IsPortBoxTransport() && !m_pController->OpenPort(m_nComPort)) {
      m_pController.reset();
      return 0;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

void CQualcommClass::ResetPortBox() {
  qx::IPortBox& box = *m_seams.pPortBox;
  // The link is closed first, so the old connection is not kept across the power-cycle.
  box.Close(m_nComPort);
  qx::Sleep(10);
  // An unreachable box is not an error here: the port gets its 20 s either way.
  box.ResetPort(m_nComPort);
  // Blocks the calling thread for 20 times 1000 ms; the stop flag is not read meanwhile.
  for (int i = 0; i < 20; ++i) qx::Sleep(1000);
}

int CQualcommClass::ResetControlPort(int nComPort, int nControlPort) {
  // Nonzero means the command was written; on 0 WaitForPhone gives up with "WAIT TIMEOUT".
  return m_seams.pControlPort->ResetControlPort(nComPort, nControlPort);
}
