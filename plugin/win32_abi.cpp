// The binary interface of qx512a.dll as a host built by Microsoft's compiler (i686) sees it.
//
// This DLL is built by GCC, whose C++ ABI differs from that compiler's in the two places a host touches:
// - Virtual tables: GCC puts two destructor entries first (complete and deleting), which would move every
//   operation one slot down. The host expects slot 0 to be one scalar deleting destructor taking a flags
//   argument (bit 0: free the object) and the six operations in slots 1 to 6, all __thiscall (this in ECX,
//   arguments on the stack, popped by the callee). So the object handed to the host is a small record
//   whose first word points to a table laid out that way here; it forwards to the port instance.
// - The host's CHostCallback: its Notify is slot 1 of the host's table, __thiscall; it is called through
//   that slot explicitly.
// Exceptions cannot cross: a GCC exception unwinding into frames of the other compiler would end the host
// process. Every entry point below therefore catches everything; where the plug-in's own interface lets
// its failure exception reach the caller (GetDefinedData with an undefined type or a missing buffer,
// GetPhoneInfo with an undefined type, SetWaitTimer with an undefined value), the Windows DLL returns 0 and
// logs the call instead. 0 is the failure result the host already handles for every other call.
#include <new>

#include "log/st_log_file.h"
#include "platform/message_box.h"
#include "qx512a/plugin_api.h"

#define QX_THISCALL __attribute__((thiscall))

namespace {

// The first word of every object the host holds: its virtual table pointer.
struct SMsvcObject {
  const void* const* vfptr;
};

// Slot 1 of the host's callback table, as that compiler declares it.
using PfnHostNotify = int(QX_THISCALL*)(void* self, int nCode, int nValue, const char* pszText);

// Forwards the plug-in's notifications to the host's object.
class CMsvcHostCallback final : public CHostCallback {
 public:
  explicit CMsvcHostCallback(void* pHost) : m_pHost(pHost) {}
  int Notify(int nCode, int nValue, const char* pszText) override {
    const auto* object = static_cast<const SMsvcObject*>(m_pHost);
    const auto notify = reinterpret_cast<PfnHostNotify>(object->vfptr[1]);
    return notify(m_pHost, nCode, nValue, pszText);
  }

 private:
  void* m_pHost;
};

// The port instance as the host holds it.
struct SPortInstance {
  SMsvcObject base;
  CInterfaceTemplate* pImpl;
  CMsvcHostCallback* pCallback;
};

SPortInstance* Self(void* p) { return static_cast<SPortInstance*>(p); }

void LogRefused(const char* pszCall, int nArg) {
  Trace(GetLogFile(), "%s :: undefined argument %d, refused", pszCall, nArg);
}

}  // namespace

extern "C" {

// ---- The port instance's table ----

static void* QX_THISCALL PortDeletingDtor(void* self, unsigned int nFlags) {
  SPortInstance* p = Self(self);
  try {
    delete p->pImpl;
  } catch (...) {
    Trace(GetLogFile(), "DeleteDll :: port instance destructor failed");
  }
  p->pImpl = nullptr;
  delete p->pCallback;
  p->pCallback = nullptr;
  if (nFlags & 1u) ::operator delete(self);
  return self;
}

static int QX_THISCALL PortInitialize(void* self, int nReserved) {
  try {
    return Self(self)->pImpl->Initialize(nReserved);
  } catch (...) {
    return 0;
  }
}

static int QX_THISCALL PortWaitForPhone(void* self) {
  try {
    return Self(self)->pImpl->WaitForPhone();
  } catch (...) {
    return 0;
  }
}

static int QX_THISCALL PortGetPhoneInfo(void* self, int nType, char* pszOut) {
  try {
    return Self(self)->pImpl->GetPhoneInfo(nType, pszOut);
  } catch (...) {
    LogRefused("GetPhoneInfo", nType);
    return 0;
  }
}

static int QX_THISCALL PortDownload(void* self) {
  try {
    return Self(self)->pImpl->Download();
  } catch (...) {
    return 0;
  }
}

static int QX_THISCALL PortStop(void* self) {
  try {
    return Self(self)->pImpl->Stop();
  } catch (...) {
    return 0;
  }
}

static int QX_THISCALL PortSetWaitTimer(void* self, int nCmd) {
  try {
    return Self(self)->pImpl->SetWaitTimer(nCmd);
  } catch (...) {
    LogRefused("SetWaitTimer", nCmd);
    return 0;
  }
}

// ---- CInterfaceTemplate's own table: the destructor and six pure slots ----

static void* QX_THISCALL TemplateDeletingDtor(void* self, unsigned int nFlags);

static int QX_THISCALL TemplatePureCall(void*) {
  // What that compiler's _purecall does: a call of a pure slot ends the program.
  Trace(GetLogFile(), "CInterfaceTemplate :: pure virtual call");
  std::abort();
}

}  // extern "C"

namespace {

// Index 0 is where that compiler keeps the pointer to the class's type information; the host's vfptr
// points at index 1. No type information is provided: the host never asks for it.
const void* const g_PortTable[8] = {
    nullptr,
    reinterpret_cast<const void*>(&PortDeletingDtor),
    reinterpret_cast<const void*>(&PortInitialize),
    reinterpret_cast<const void*>(&PortWaitForPhone),
    reinterpret_cast<const void*>(&PortGetPhoneInfo),
    reinterpret_cast<const void*>(&PortDownload),
    reinterpret_cast<const void*>(&PortStop),
    reinterpret_cast<const void*>(&PortSetWaitTimer),
};

const void* const g_TemplateTable[8] = {
    nullptr,
    reinterpret_cast<const void*>(&TemplateDeletingDtor),
    reinterpret_cast<const void*>(&TemplatePureCall),
    reinterpret_cast<const void*>(&TemplatePureCall),
    reinterpret_cast<const void*>(&TemplatePureCall),
    reinterpret_cast<const void*>(&TemplatePureCall),
    reinterpret_cast<const void*>(&TemplatePureCall),
    reinterpret_cast<const void*>(&TemplatePureCall),
};

}  // namespace

extern "C" {

static void* QX_THISCALL TemplateDeletingDtor(void* self, unsigned int nFlags) {
  static_cast<SMsvcObject*>(self)->vfptr = &g_TemplateTable[1];
  if (nFlags & 1u) ::operator delete(self);
  return self;
}

// ---- The exported members of CInterfaceTemplate (they only set the table pointer) ----

void* QX_THISCALL QxWinTemplateCtor(void* self) {
  static_cast<SMsvcObject*>(self)->vfptr = &g_TemplateTable[1];
  return self;
}

void* QX_THISCALL QxWinTemplateCopyCtor(void* self, const void*) {
  static_cast<SMsvcObject*>(self)->vfptr = &g_TemplateTable[1];
  return self;
}

void QX_THISCALL QxWinTemplateDtor(void* self) {
  static_cast<SMsvcObject*>(self)->vfptr = &g_TemplateTable[1];
}

void* QX_THISCALL QxWinTemplateAssign(void* self, const void*) { return self; }

// ---- The exported functions ----

int QxWinGetDefinedData(int nType, int* pnValue, char* pszText) {
  try {
    return GetDefinedData(nType, pnValue, pszText);
  } catch (...) {
    LogRefused("GetDefinedData", nType);
    return 0;
  }
}

int QxWinSetParameter(int nType, int nValue) { return SetParameter(nType, nValue); }

int QxWinGetParameter(void) { return GetParameter(); }

int QxWinNewDll(void* pHost, void** ppInstance, int nPort) {
  if (pHost == nullptr || ppInstance == nullptr) return 0;
  try {
    auto* pInstance = static_cast<SPortInstance*>(::operator new(sizeof(SPortInstance)));
    pInstance->base.vfptr = &g_PortTable[1];
    pInstance->pImpl = nullptr;
    pInstance->pCallback = new CMsvcHostCallback(pHost);
    CInterfaceTemplate* pImpl = nullptr;
    if (!NewDll(pInstance->pCallback, &pImpl, nPort) || pImpl == nullptr) {
      delete pInstance->pCallback;
      ::operator delete(pInstance);
      return 0;
    }
    pInstance->pImpl = pImpl;
    *ppInstance = pInstance;
    return 1;
  } catch (...) {
    return 0;
  }
}

int QxWinDeleteDll(void** ppInstance) {
  if (ppInstance == nullptr || *ppInstance == nullptr) return 0;
  try {
    // Through slot 0 with flags 1, as that compiler's delete of the object would.
    auto* object = static_cast<SMsvcObject*>(*ppInstance);
    using PfnDeletingDtor = void*(QX_THISCALL*)(void*, unsigned int);
    reinterpret_cast<PfnDeletingDtor>(const_cast<void*>(object->vfptr[0]))(object, 1u);
    *ppInstance = nullptr;
    return 1;
  } catch (...) {
    return 0;
  }
}

int QxWinPreviousLoad(const char* pszPath, int nFlag) {
  try {
    return PreviousLoad(pszPath, nFlag);
  } catch (...) {
    return 0;
  }
}

void QxWinSetMessageBoxHandler(QxMessageBoxHandler pHandler, void* pContext) {
  qx::SetMessageBoxHandler(pHandler, pContext);
}

}  // extern "C"
