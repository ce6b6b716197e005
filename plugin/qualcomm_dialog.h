// The port instance's hidden dialog. Its window is a message sink that belongs to the thread that
// created the port instance: the download code posts and sends step messages and texts to it from the
// worker thread, and its handlers turn them into host notifications on the owner thread (inside the
// host's PumpMessages). The dialog also owns the attached phone's controller and the identity strings,
// and performs the port tests of the wait loops through the seams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "control/controller.h"
#include "platform/message_sink.h"
#include "plugin/msg_output.h"
#include "plugin/port_seams.h"

class CQualcommClass {
 public:
  explicit CQualcommClass(const qx::SPortSeams& seams);
  virtual ~CQualcommClass();
  CQualcommClass(const CQualcommClass&) = delete;
  CQualcommClass& operator=(const CQualcommClass&) = delete;

  // Creates the hidden window on the calling thread; it is never shown.
  void Create();
  CWnd* Window() const { return m_pWnd.get(); }

  // Hands one notification on; the base does nothing.
  virtual void Report(int nCode, int nValue, const std::string& strText);

  // Runs one download with the port instance's fixed settings; 1 success, 0 failure.
  int DoDownload(int nQuiet);
  // 1 when the previous phone's port is gone.
  int IsPortReleased();
  // 1 when the port is present and a new controller exists for it.
  int AttachPhone();
  // Set for good once the box link's listening port could not be bound: another program (say a second
  // station host) serves this port, and every phone on it is that program's. Holds the host text then.
  const std::string& BoxPortProblem() const { return m_strBoxPortProblem; }
  // Port box power-cycle of m_nComPort; blocks 20 s whatever the box answers.
  void ResetPortBox();
  int ResetControlPort(int nComPort, int nControlPort);

  // Message map: WM_COPYDATA and the step message.
  int OnCopyData(uintptr_t dwData, const std::string& strText);
  intptr_t OnStepMessage(uintptr_t nMode, intptr_t lParam);

  std::unique_ptr<IController> m_pController;
  int m_nComPort;
  std::string m_strInfo1;
  std::string m_strInfo0;
  std::unordered_map<uint32_t, std::string> m_mapErrorText;

 private:
  void InitErrorText();
  // The box's Open of m_nComPort; notes a listening port that cannot be bound.
  int OpenBoxLink();
  intptr_t Dispatch(const qx::Message& msg);

  std::string m_strBoxPortProblem;
  qx::SPortSeams m_seams;
  std::unique_ptr<qx::MessageSink> m_pWnd;
};

template <class TOwner>
class CQualcommClassEx : public CQualcommClass {
 public:
  explicit CQualcommClassEx(const qx::SPortSeams& seams) : CQualcommClass(seams), m_pOwner(nullptr) {}

  void Report(int nCode, int nValue, const std::string& strText) override {
    if (m_pOwner != nullptr) m_pOwner->NotifyHost(nCode, nValue, strText);
  }

  TOwner m_pOwner;
};
