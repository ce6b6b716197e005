// The plug-in as the host sees it: the exported functions found with dlsym. Every call is guarded, because
// a few exports let the plug-in's failure exception through and the host must not die of it.
#pragma once

#include <string>

#include "host/host_os.h"
#include "qx512a/plugin_api.h"

namespace qxhost {

class Plugin {
 public:
  // Loads the library and finds every export; on failure returns false with a text for the user.
  [[nodiscard]] bool Load(const std::string& path, std::string& error);
  void Unload() { m_library.Close(); }

  // Each returns the export's result, or 0 when it threw.
  int SetParameter(int type, int value);
  int GetDefinedNumber(int type, int& value);
  // Types 0 and 1: the text, cut at the buffer's end if the plug-in wrote no NUL.
  int GetDefinedText(int type, std::string& text);
  int PreviousLoad(const std::string& path);
  int NewDll(CHostCallback* host, CInterfaceTemplate*& instance, int port);
  int DeleteDll(CInterfaceTemplate*& instance);
  // Handled message count; 0 when it threw.
  int PumpMessages(int waitMs);
  // Whether the plug-in can end a PumpMessages wait on request (WakeMessagePump); without it the interface
  // thread must wait in short turns.
  bool CanWake() const { return m_wakeMessagePump != nullptr; }
  // Ends the interface thread's PumpMessages wait (or its next one); from any thread.
  void WakePump();
  // Installs the host's message box; false when the plug-in has no such export.
  bool SetMessageBoxHandler(QxMessageBoxHandler handler, void* context);

 private:
  SharedLibrary m_library;
  PFN_GetDefinedData m_getDefinedData = nullptr;
  PFN_SetParameter m_setParameter = nullptr;
  PFN_GetParameter m_getParameter = nullptr;
  PFN_NewDll m_newDll = nullptr;
  PFN_DeleteDll m_deleteDll = nullptr;
  PFN_PreviousLoad m_previousLoad = nullptr;
  PFN_PumpMessages m_pumpMessages = nullptr;
  PFN_WakeMessagePump m_wakeMessagePump = nullptr;
  PFN_SetMessageBoxHandler m_setMessageBoxHandler = nullptr;
};

// Port instance operations with the same guard. GetPhoneInfo always leaves a NUL-terminated text.
int CallInitialize(CInterfaceTemplate* instance);
int CallSetWaitTimer(CInterfaceTemplate* instance, int command);
int CallWaitForPhone(CInterfaceTemplate* instance);
std::string CallGetPhoneInfo(CInterfaceTemplate* instance, int type);
int CallDownload(CInterfaceTemplate* instance);
int CallStop(CInterfaceTemplate* instance);

}  // namespace qxhost
