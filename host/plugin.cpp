#include "host/plugin.h"

#include <cstring>

namespace qxhost {

namespace {

// The buffer sizes the plug-in's interface promises to fill: 400 bytes for an identity string, at least 20
// for the model name and filter (more room costs nothing).
constexpr size_t kPhoneInfoSize = 400;
constexpr size_t kDefinedTextSize = 256;

// The callable must return an int. A caller cannot tell a 0 that the plug-in returned from a 0
// that stands for an exception.
template <typename F>
int Guarded(F&& call) {
  try {
    return call();
  } catch (...) {
    return 0;
  }
}

// T is deduced from the member passed in, so the symbol is cast to exactly that pointer's type. A
// missing name is added to the list rather than ending the search, and the user sees all of them
// at once, as in "NewDll, DeleteDll".
template <typename T>
bool Find(const SharedLibrary& library, const char* name, T& function, std::string& missing) {
  function = reinterpret_cast<T>(library.Symbol(name));
  if (function == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
  return function != nullptr;
}

}  // namespace

bool Plugin::Load(const std::string& path, std::string& error) {
  std::string loaderText;
  if (!m_library.Open(path, loaderText)) {
    error = "cannot load the plug-in " + path + ": " + loaderText;
    return false;
  }
  std::string missing;
  Find(m_library, "GetDefinedData", m_getDefinedData, missing);
  Find(m_library, "SetParameter", m_setParameter, missing);
  Find(m_library, "GetParameter", m_getParameter, missing);
  Find(m_library, "NewDll", m_newDll, missing);
  Find(m_library, "DeleteDll", m_deleteDll, missing);
  Find(m_library, "PreviousLoad", m_previousLoad, missing);
  Find(m_library, "PumpMessages", m_pumpMessages, missing);
  m_setMessageBoxHandler =
      reinterpret_cast<PFN_SetMessageBoxHandler>(m_library.Symbol("SetMessageBoxHandler"));
  m_wakeMessagePump = reinterpret_cast<PFN_WakeMessagePump>(m_library.Symbol("WakeMessagePump"));
  if (!missing.empty()) {
    error = path + " is not a QX512A download plug-in (missing: " + missing + ")";
    m_library.Close();
    return false;
  }
  return true;
}

int Plugin::SetParameter(int type, int value) {
  return Guarded([&] { return m_setParameter(type, value); });
}

int Plugin::GetDefinedNumber(int type, int& value) {
  // Cleared first, so the caller reads 0 if the export throws before writing.
  value = 0;
  return Guarded([&] { return m_getDefinedData(type, &value, nullptr); });
}

// The text is taken over whatever the result is, so the caller must look at the result too.
int Plugin::GetDefinedText(int type, std::string& text) {
  char buffer[kDefinedTextSize] = {};
  int unused = 0;
  int result = Guarded([&] { return m_getDefinedData(type, &unused, buffer); });
  text.assign(buffer, strnlen(buffer, sizeof buffer));
  return result;
}

int Plugin::PreviousLoad(const std::string& path) {
  return Guarded([&] { return m_previousLoad(path.c_str(), 1); });
}

// The address of the caller's own pointer goes to the export, which stores the new instance there.
int Plugin::NewDll(CHostCallback* host, CInterfaceTemplate*& instance, int port) {
  return Guarded([&] { return m_newDll(host, &instance, port); });
}

int Plugin::DeleteDll(CInterfaceTemplate*& instance) {
  return Guarded([&] { return m_deleteDll(&instance); });
}

int Plugin::PumpMessages(int waitMs) {
  return Guarded([&] { return m_pumpMessages(waitMs); });
}

void Plugin::WakePump() {
  if (m_wakeMessagePump == nullptr) return;
  Guarded([&] {
    m_wakeMessagePump();
    return 1;
  });
}

bool Plugin::SetMessageBoxHandler(QxMessageBoxHandler handler, void* context) {
  if (m_setMessageBoxHandler == nullptr) return false;
  // The 1 only satisfies Guarded, which needs an int. The true below means that the export exists.
  Guarded([&] {
    m_setMessageBoxHandler(handler, context);
    return 1;
  });
  return true;
}

int CallInitialize(CInterfaceTemplate* instance) {
  return Guarded([&] { return instance->Initialize(0); });
}

int CallSetWaitTimer(CInterfaceTemplate* instance, int command) {
  return Guarded([&] { return instance->SetWaitTimer(command); });
}

int CallWaitForPhone(CInterfaceTemplate* instance) {
  return Guarded([&] { return instance->WaitForPhone(); });
}

// The export's result is dropped; if nothing was written, the zeroed buffer gives an empty text.
std::string CallGetPhoneInfo(CInterfaceTemplate* instance, int type) {
  char buffer[kPhoneInfoSize] = {};
  Guarded([&] { return instance->GetPhoneInfo(type, buffer); });
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

int CallDownload(CInterfaceTemplate* instance) {
  return Guarded([&] { return instance->Download(); });
}

int CallStop(CInterfaceTemplate* instance) {
  return Guarded([&] { return instance->Stop(); });
}

}  // namespace qxhost
