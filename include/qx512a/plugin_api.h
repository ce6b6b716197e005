// Public interface of the QX512A download plug-in (libqx512a.so), for station hosts.
//
// A host loads the library with dlopen, finds the exported C functions below with dlsym, and drives one
// port instance (CInterfaceTemplate) per USB port. Progress and results come back through the host's
// CHostCallback. The thread that calls NewDll owns the port instance's message sink and must call
// PumpMessages regularly for as long as the instance lives; the notifications of the download code are
// delivered on that thread.
#pragma once

#if defined(_WIN32)
// The Windows DLL exports through plugin/qx512a.def, in the layout a host built by Microsoft's compiler
// expects (plugin/win32_abi.cpp); this header describes the plug-in's own C++ view only.
#define QX_EXPORT
#else
#define QX_EXPORT __attribute__((visibility("default")))
#endif

// The host's callback object. The plug-in calls only Notify; the text is valid during the call only.
class CHostCallback {
 public:
  virtual ~CHostCallback();
  virtual int Notify(int nCode, int nValue, const char* pszText) = 0;
};
inline CHostCallback::~CHostCallback() = default;

// The plug-in's one internal failure exception. It reaches the host only from GetDefinedData,
// GetPhoneInfo and SetWaitTimer called with an undefined argument.
class QX_EXPORT CQxFailure {
 public:
  virtual ~CQxFailure();
};

// One port instance. Slot order: destructor, Initialize, WaitForPhone, GetPhoneInfo, Download, Stop,
// SetWaitTimer.
class QX_EXPORT CInterfaceTemplate {
 public:
  CInterfaceTemplate();
  CInterfaceTemplate(const CInterfaceTemplate&);
  virtual ~CInterfaceTemplate();
  CInterfaceTemplate& operator=(const CInterfaceTemplate&);

  // Clears the stop request and disarms the wait limit; 1.
  virtual int Initialize(int nReserved) = 0;
  // Waits for the previous phone to leave and the next to arrive, identifies it; 1 = phone ready.
  virtual int WaitForPhone() = 0;
  // Type 0 or 1 copies identity string 0 (factory information) or 1 (IMEI) into a 400-byte buffer.
  virtual int GetPhoneInfo(int nType, char* pszOut) = 0;
  // Flashes the attached phone; 1 = success.
  virtual int Download() = 0;
  // Asks a running WaitForPhone to give up; may be called from any thread.
  virtual int Stop() = 0;
  // 0 arms the 40-second wait limit, 1 disarms it.
  virtual int SetWaitTimer(int nCmd) = 0;
};

// Host notification codes (Notify's nCode).
enum QxNotifyCode {
  QX_NOTIFY_PROGRESS = 1,
  QX_NOTIFY_STATUS = 2,
  QX_NOTIFY_FAILED = 3,
  QX_NOTIFY_COMPLETED = 4,
  QX_NOTIFY_IDENTIFIED = 5,
  QX_NOTIFY_STOPPED = 8,
  QX_NOTIFY_IDENTIFIED_EX = 16,
  QX_NOTIFY_PROGRESS_PREFIX = 65535,
};

typedef void (*QxMessageBoxHandler)(const char* pszText, const char* pszCaption, void* pContext);

extern "C" {
QX_EXPORT int GetDefinedData(int nType, int* pnValue, char* pszText);
QX_EXPORT int SetParameter(int nType, int nValue);
QX_EXPORT int GetParameter(void);
QX_EXPORT int NewDll(CHostCallback* pHost, CInterfaceTemplate** ppInstance, int nPort);
QX_EXPORT int DeleteDll(CInterfaceTemplate** ppInstance);
QX_EXPORT int PreviousLoad(const char* pszPath, int nFlag);
// Handles the queued messages of the port instances that the calling thread created, waiting up to
// nWaitMs milliseconds for the first; returns how many were handled.
QX_EXPORT int PumpMessages(int nWaitMs);
// Ends a PumpMessages wait now (or the next one, when none runs) from any thread, so that a host can sleep
// in PumpMessages until either the plug-in or one of its own threads has news for the interface thread.
QX_EXPORT void WakeMessagePump(void);
// Replaces the default message box (standard error and log) with the host's own.
QX_EXPORT void SetMessageBoxHandler(QxMessageBoxHandler pHandler, void* pContext);
}

// Function pointer types for dlsym.
typedef int (*PFN_GetDefinedData)(int, int*, char*);
typedef int (*PFN_SetParameter)(int, int);
typedef int (*PFN_GetParameter)(void);
typedef int (*PFN_NewDll)(CHostCallback*, CInterfaceTemplate**, int);
typedef int (*PFN_DeleteDll)(CInterfaceTemplate**);
typedef int (*PFN_PreviousLoad)(const char*, int);
typedef int (*PFN_PumpMessages)(int);
typedef void (*PFN_WakeMessagePump)(void);
typedef void (*PFN_SetMessageBoxHandler)(QxMessageBoxHandler, void*);
