/* A download host for qx512a.dll written the way a Windows station host built by Microsoft's compiler
 * talks to it: in C, sharing no header and no C++ ABI with the plug-in. It loads the DLL with LoadLibrary,
 * finds the exports with GetProcAddress, calls the port instance through a table of __thiscall function
 * pointers laid out as that compiler lays out CInterfaceTemplate, and hands the plug-in a callback object
 * whose slot 1 is Notify. The interface thread runs a message loop for the port instances' hidden windows;
 * every port has its own worker thread.
 *
 *   wine_host interface DLL
 *       the export table, the exported members, every slot called once (no phone needed)
 *   wine_host flash DLL DZ --ports FIRST-LAST [--phones N] [--mode M] [--host-type T] [--log FILE]
 *                [--ready FILE] [--expect PORT:PHONE:CODE[,CODE]]... [--delete-open PORT]
 *       (the ready file, made once the workers run, holds the process id in decimal)
 *       flashes N phones on every port; one line per phone on standard output:
 *       "PHONE com=41 n=0 result=OK" or "result=ERROR code=4010"; exit 0 when every phone matched what was
 *       expected (OK unless --expect names a code, or either of two codes), the notification order held and
 *       one result came per phone.
 */
#include <windows.h>
#include <tlhelp32.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_PORTS 16
#define MAX_NOTES 100000
#define MAX_EXPECT 32

/* ---- The plug-in's binary interface, as the host declares it ---- */

typedef int(__cdecl *PFN_GetDefinedData)(int, int *, char *);
typedef int(__cdecl *PFN_SetParameter)(int, int);
typedef int(__cdecl *PFN_GetParameter)(void);
typedef int(__cdecl *PFN_NewDll)(void *, void **, int);
typedef int(__cdecl *PFN_DeleteDll)(void **);
typedef int(__cdecl *PFN_PreviousLoad)(const char *, int);
typedef void(__cdecl *PFN_MsgHandler)(const char *, const char *, void *);
typedef void(__cdecl *PFN_SetMessageBoxHandler)(PFN_MsgHandler, void *);

/* CInterfaceTemplate's virtual table: slot 0 the scalar deleting destructor, then the six operations. */
typedef struct PortVtbl {
  void *(__thiscall *DeletingDtor)(void *self, unsigned int flags);
  int(__thiscall *Initialize)(void *self, int reserved);
  int(__thiscall *WaitForPhone)(void *self);
  int(__thiscall *GetPhoneInfo)(void *self, int type, char *out);
  int(__thiscall *Download)(void *self);
  int(__thiscall *Stop)(void *self);
  int(__thiscall *SetWaitTimer)(void *self, int cmd);
} PortVtbl;

typedef struct PortObject {
  const PortVtbl *vfptr;
} PortObject;

/* The exported members of CInterfaceTemplate. */
typedef void *(__thiscall *PFN_Ctor)(void *self);
typedef void *(__thiscall *PFN_CopyCtor)(void *self, const void *other);
typedef void(__thiscall *PFN_Dtor)(void *self);
typedef void *(__thiscall *PFN_Assign)(void *self, const void *other);

/* The host's callback class: a virtual destructor, then Notify. */
typedef struct Callback Callback;
typedef struct CallbackVtbl {
  void *(__thiscall *DeletingDtor)(Callback *self, unsigned int flags);
  int(__thiscall *Notify)(Callback *self, int code, int value, const char *text);
} CallbackVtbl;
struct Callback {
  const CallbackVtbl *vfptr;
  int port;
};

static struct {
  HMODULE dll;
  PFN_GetDefinedData GetDefinedData;
  PFN_SetParameter SetParameter;
  PFN_GetParameter GetParameter;
  PFN_NewDll NewDll;
  PFN_DeleteDll DeleteDll;
  PFN_PreviousLoad PreviousLoad;
  PFN_SetMessageBoxHandler SetMessageBoxHandler;
} api;

static volatile LONG g_failures;

static void Fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stdout, "FAIL ");
  vfprintf(stdout, fmt, ap);
  fprintf(stdout, "\n");
  fflush(stdout);
  va_end(ap);
  InterlockedIncrement(&g_failures);
}

#define CHECK(cond, ...)          \
  do {                            \
    if (!(cond)) Fail(__VA_ARGS__); \
  } while (0)

static FARPROC Need(const char *name) {
  FARPROC p = GetProcAddress(api.dll, name);
  if (!p) {
    fprintf(stdout, "FAIL export %s missing\n", name);
    exit(2);
  }
  return p;
}

static void LoadPlugin(const char *path) {
  api.dll = LoadLibraryA(path);
  if (!api.dll) {
    fprintf(stdout, "FAIL LoadLibrary(%s): error %lu\n", path, GetLastError());
    exit(2);
  }
  api.GetDefinedData = (PFN_GetDefinedData)(void *)Need("GetDefinedData");
  api.SetParameter = (PFN_SetParameter)(void *)Need("SetParameter");
  api.GetParameter = (PFN_GetParameter)(void *)Need("GetParameter");
  api.NewDll = (PFN_NewDll)(void *)Need("NewDll");
  api.DeleteDll = (PFN_DeleteDll)(void *)Need("DeleteDll");
  api.PreviousLoad = (PFN_PreviousLoad)(void *)Need("PreviousLoad");
  api.SetMessageBoxHandler = (PFN_SetMessageBoxHandler)(void *)Need("SetMessageBoxHandler");
}

static char g_lastMessageBox[256];
static void __cdecl OnMessageBox(const char *text, const char *caption, void *ctx) {
  (void)caption;
  (void)ctx;
  snprintf(g_lastMessageBox, sizeof g_lastMessageBox, "%s", text ? text : "");
}

/* ---- Notifications ---- */

typedef struct Note {
  int port;  /* index into g_ports */
  int phone; /* the port's phone number at the time */
  int code, value;
  int onInterfaceThread;
  char text[160];
} Note;

static CRITICAL_SECTION g_noteLock;
static Note g_notes[MAX_NOTES];
static int g_noteCount;
static DWORD g_interfaceThread;

typedef struct Port {
  int com;
  Callback callback;
  void *instance;
  HANDLE worker;
  volatile LONG phone;      /* number of the phone being served */
  volatile LONG finals;     /* final results seen (OK or error) */
  int downloadResult[64];
  char identity[64][2][400];
  DWORD handles[64], threads[64]; /* the process's counts after each phone */
} Port;

static Port g_ports[MAX_PORTS];
static int g_portCount;
static int g_phones = 1;
static int g_hostType = 21;
static int g_deleteOpenCom;

static int __thiscall Notify(Callback *self, int code, int value, const char *text) {
  Port *p = &g_ports[self->port];
  const char *t = text ? text : "(null)";
  EnterCriticalSection(&g_noteLock);
  if (g_noteCount < MAX_NOTES) {
    Note *n = &g_notes[g_noteCount];
    n->port = self->port;
    n->phone = (int)p->phone;
    n->code = code;
    n->value = value;
    n->onInterfaceThread = GetCurrentThreadId() == g_interfaceThread;
    snprintf(n->text, sizeof n->text, "%s", t);
  }
  /* Counted also past the table's end, so that the check below reports the overflow. */
  ++g_noteCount;
  /* The final result of a phone: "OK" (and for host type 21 code 4 after it), or an error text. */
  if ((g_hostType == 21 && code == 4) || (g_hostType != 21 && code == 2 && strcmp(t, "OK") == 0) ||
      strncmp(t, "-.ERROR", 7) == 0)
    InterlockedIncrement(&p->finals);
  LeaveCriticalSection(&g_noteLock);
  return 1;
}

static void *__thiscall CallbackDtor(Callback *self, unsigned int flags) {
  (void)flags;
  return self;
}

static const CallbackVtbl g_callbackVtbl = {CallbackDtor, Notify};

/* ---- The interface test ---- */

/* Names in the DLL's export directory, read from the loaded image. */
static int ExportNames(HMODULE m, const char **names, int max) {
  const BYTE *base = (const BYTE *)m;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS32 *nt = (const IMAGE_NT_HEADERS32 *)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const IMAGE_EXPORT_DIRECTORY *exp = (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
  const DWORD *nameRvas = (const DWORD *)(base + exp->AddressOfNames);
  int n = (int)exp->NumberOfNames;
  int i;
  if (n > max) n = max;
  for (i = 0; i < n; ++i) names[i] = (const char *)(base + nameRvas[i]);
  return (int)exp->NumberOfNames;
}

typedef char *(__cdecl *PFN_UnDName)(char *out, const char *name, int len, void *(__cdecl *alloc)(size_t),
                                     void(__cdecl *release)(void *), unsigned short flags);

/* The first port instance window of this process. Message-only windows are found across the desktop, and
 * the stations of other Wine tests run beside this one in the same prefix with windows of the same class. */
static HWND OwnInstanceWindow(void) {
  HWND w = NULL;
  while ((w = FindWindowExA(HWND_MESSAGE, w, "QxPortInstanceWindow", NULL)) != NULL) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return NULL;
}

static int InterfaceTest(const char *dllPath) {
  static const char *const expected[] = {
      "??0CInterfaceTemplate@@QAE@ABV0@@Z",
      "??0CInterfaceTemplate@@QAE@XZ",
      "??1CInterfaceTemplate@@UAE@XZ",
      "??4CInterfaceTemplate@@QAEAAV0@ABV0@@Z",
      "DeleteDll",
      "GetDefinedData",
      "GetParameter",
      "NewDll",
      "PreviousLoad",
      "SetMessageBoxHandler",
      "SetParameter",
  };
  /* What Microsoft's own undecorator makes of the four member names. */
  static const char *const undecorated[][2] = {
      {"??0CInterfaceTemplate@@QAE@XZ", "public: __thiscall CInterfaceTemplate::CInterfaceTemplate(void)"},
      {"??0CInterfaceTemplate@@QAE@ABV0@@Z",
       "public: __thiscall CInterfaceTemplate::CInterfaceTemplate(class CInterfaceTemplate const &)"},
      {"??1CInterfaceTemplate@@UAE@XZ", "public: virtual __thiscall CInterfaceTemplate::~CInterfaceTemplate(void)"},
      {"??4CInterfaceTemplate@@QAEAAV0@ABV0@@Z",
       "public: class CInterfaceTemplate & __thiscall CInterfaceTemplate::operator=(class CInterfaceTemplate const &)"},
  };
  const char *names[64];
  int n, i;
  char text[64];
  int value = -1;
  LoadPlugin(dllPath);

  n = ExportNames(api.dll, names, 64);
  CHECK(n == (int)(sizeof expected / sizeof expected[0]), "export count %d, expected %d", n,
        (int)(sizeof expected / sizeof expected[0]));
  for (i = 0; i < n && i < (int)(sizeof expected / sizeof expected[0]); ++i)
    CHECK(strcmp(names[i], expected[i]) == 0, "export %d is %s, expected %s", i, names[i], expected[i]);

  {
    HMODULE msvcrt = LoadLibraryA("msvcrt.dll");
    PFN_UnDName undname = msvcrt ? (PFN_UnDName)(void *)GetProcAddress(msvcrt, "__unDName") : NULL;
    CHECK(undname != NULL, "msvcrt has no __unDName");
    for (i = 0; undname && i < 4; ++i) {
      char out[256] = {0};
      undname(out, undecorated[i][0], sizeof out, malloc, free, 0);
      CHECK(strcmp(out, undecorated[i][1]) == 0, "%s undecorates to \"%s\"", undecorated[i][0], out);
    }
  }

  /* The plain functions. */
  CHECK(api.GetDefinedData(0, NULL, text) == 1 && strcmp(text, "QX512A") == 0, "GetDefinedData 0");
  CHECK(api.GetDefinedData(1, NULL, text) == 1 && strcmp(text, "DZ Image(*.dz)|*.dz") == 0, "GetDefinedData 1");
  CHECK(api.GetDefinedData(2, &value, NULL) == 1 && value == 4, "GetDefinedData 2");
  CHECK(api.GetDefinedData(3, &value, NULL) == 1 && value == 0, "GetDefinedData 3");
  CHECK(api.GetDefinedData(4, &value, NULL) == 1 && value == 1, "GetDefinedData 4");
  /* Undefined arguments: the plug-in's failure cannot cross into this host; it returns 0. */
  CHECK(api.GetDefinedData(9, &value, text) == 0, "GetDefinedData 9 gives 0");
  CHECK(api.GetDefinedData(0, &value, NULL) == 0, "GetDefinedData 0 without a buffer gives 0");
  CHECK(api.SetParameter(5, 7) == 1 && api.GetParameter() == 1, "SetParameter/GetParameter");
  CHECK(api.PreviousLoad("C:\\none.dz", 0) == 0, "PreviousLoad with flag 0");
  api.SetMessageBoxHandler(OnMessageBox, NULL);
  g_lastMessageBox[0] = 0;
  CHECK(api.PreviousLoad("C:\\no such file.dz", 1) == 0, "PreviousLoad of a missing file");
  CHECK(strcmp(g_lastMessageBox, "Image Load Error") == 0, "message box \"%s\"", g_lastMessageBox);

  /* The exported members: they set the table pointer; slot 0 destroys with flags. */
  {
    PFN_Ctor ctor = (PFN_Ctor)(void *)Need("??0CInterfaceTemplate@@QAE@XZ");
    PFN_CopyCtor copy = (PFN_CopyCtor)(void *)Need("??0CInterfaceTemplate@@QAE@ABV0@@Z");
    PFN_Dtor dtor = (PFN_Dtor)(void *)Need("??1CInterfaceTemplate@@UAE@XZ");
    PFN_Assign assign = (PFN_Assign)(void *)Need("??4CInterfaceTemplate@@QAEAAV0@ABV0@@Z");
    PortObject a = {NULL}, b = {NULL};
    PortObject *heap = (PortObject *)malloc(sizeof *heap);
    CHECK(ctor(&a) == &a && a.vfptr != NULL, "default constructor");
    CHECK(copy(&b, &a) == &b && b.vfptr == a.vfptr, "copy constructor");
    CHECK(assign(&b, &a) == &b, "assignment returns the object");
    dtor(&b);
    CHECK(b.vfptr == a.vfptr, "destructor keeps the table");
    CHECK(a.vfptr->DeletingDtor(&a, 0) == &a, "slot 0 with flags 0 destroys without freeing");
    ctor(heap);
    CHECK(heap->vfptr->DeletingDtor(heap, 1) == heap, "slot 0 with flags 1 destroys and frees");
  }

  /* A port instance without a phone: every slot once. */
  {
    Callback cb = {&g_callbackVtbl, 0};
    void *inst = (void *)0x1;
    PortObject *p;
    char info[400];
    g_ports[0].com = 41;
    g_portCount = 1;
    g_interfaceThread = GetCurrentThreadId();
    CHECK(api.NewDll(NULL, &inst, 1) == 0 && inst == (void *)0x1, "NewDll without a callback");
    CHECK(api.NewDll(&cb, &inst, 1) == 1 && inst != NULL && inst != (void *)0x1, "NewDll");
    p = (PortObject *)inst;
    {
      /* The instance's hidden window belongs to the thread that called NewDll. */
      HWND w = OwnInstanceWindow();
      CHECK(w != NULL, "no hidden window after NewDll");
      CHECK(w == NULL || GetWindowThreadProcessId(w, NULL) == GetCurrentThreadId(), "window of another thread");
    }
    CHECK(p->vfptr->Initialize(p, 0) == 1, "Initialize");
    CHECK(p->vfptr->SetWaitTimer(p, 0) == 1 && p->vfptr->SetWaitTimer(p, 1) == 1, "SetWaitTimer 0/1");
    CHECK(p->vfptr->SetWaitTimer(p, 5) == 0, "SetWaitTimer 5 gives 0");
    info[0] = 'x';
    CHECK(p->vfptr->GetPhoneInfo(p, 3, info) == 1 && info[0] == 'x', "GetPhoneInfo 3 writes nothing");
    CHECK(p->vfptr->GetPhoneInfo(p, 0, info) == 1 && info[0] == 0, "GetPhoneInfo 0 before a phone");
    CHECK(p->vfptr->GetPhoneInfo(p, 7, info) == 0, "GetPhoneInfo 7 gives 0");
    CHECK(p->vfptr->Stop(p) == 1, "Stop");
    CHECK(p->vfptr->WaitForPhone(p) == 0, "WaitForPhone after Stop gives 0");
    CHECK(g_noteCount >= 1 && g_notes[g_noteCount - 1].code == 8, "WaitForPhone stopped reports code 8");
    CHECK(p->vfptr->Download(p) == 0, "Download without a phone fails");
    CHECK(api.DeleteDll(&inst) == 1 && inst == NULL, "DeleteDll through slot 0");
    CHECK(api.DeleteDll(&inst) == 0, "DeleteDll of a null instance");
    CHECK(OwnInstanceWindow() == NULL, "window left after DeleteDll");
  }
  FreeLibrary(api.dll);
  fprintf(stdout, "%s interface\n", g_failures ? "FAILED" : "PASSED");
  return g_failures ? 1 : 0;
}

/* ---- The station run ---- */

/* The interface thread's message loop: runs while *pending is above 0, or for ms milliseconds when
 * pending is NULL. */
static void Pump(volatile LONG *pending, DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    if (pending ? *pending <= 0 : GetTickCount() - start >= ms) return;
    MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_ALLINPUT);
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

/* The process's handle count. Wine answers GetProcessHandleCount with 0; there the value of a fresh handle
 * stands in: handles are given out from the lowest free slot, so a leak makes it climb (by 4 a handle). */
static DWORD HandleCount(void) {
  DWORD n = 0;
  HANDLE h;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
  h = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (h == NULL) return 0;
  n = (DWORD)(UINT_PTR)h / 4;
  CloseHandle(h);
  return n;
}

/* Threads of this process, from the system's thread list. */
static DWORD ThreadCount(void) {
  DWORD pid = GetCurrentProcessId(), n = 0;
  THREADENTRY32 e;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  e.dwSize = sizeof e;
  if (Thread32First(snap, &e)) {
    do {
      if (e.th32OwnerProcessID == pid) ++n;
    } while (Thread32Next(snap, &e));
  }
  CloseHandle(snap);
  return n;
}

static volatile LONG g_workersLeft;

static DWORD WINAPI Worker(void *arg) {
  Port *p = (Port *)arg;
  PortObject *inst = (PortObject *)p->instance;
  int k;
  for (k = 0; k < g_phones; ++k) {
    LONG before;
    int w;
    p->phone = k;
    before = p->finals;
    inst->vfptr->Initialize(inst, 0);
    inst->vfptr->SetWaitTimer(inst, 0);
    /* No wait limit: the test's own time limit bounds the run. */
    inst->vfptr->SetWaitTimer(inst, 1);
    w = inst->vfptr->WaitForPhone(inst);
    if (w != 1) {
      p->downloadResult[k] = -1;
      break;
    }
    inst->vfptr->GetPhoneInfo(inst, 0, p->identity[k][0]);
    inst->vfptr->GetPhoneInfo(inst, 1, p->identity[k][1]);
    if (p->com == g_deleteOpenCom) {
      /* The port is left with the phone attached and its port open: DeleteDll comes next. */
      p->downloadResult[k] = -2;
      break;
    }
    p->downloadResult[k] = inst->vfptr->Download(inst);
    /* The final notification may come after Download returned: wait for it before the next phone. */
    {
      DWORD start = GetTickCount();
      while (p->finals == before && GetTickCount() - start < 60000) Sleep(10);
      if (p->finals == before) Fail("COM%d phone %d: no final notification within 60 s", p->com, k);
    }
    p->handles[k] = HandleCount();
    p->threads[k] = ThreadCount();
  }
  InterlockedDecrement(&g_workersLeft);
  PostThreadMessageA(g_interfaceThread, WM_NULL, 0, 0);
  return 0;
}

/* The notifications of one phone, checked against the order the plug-in promises. */
static void CheckPhone(Port *p, int k, int *pCode) {
  int i, finals = 0, okAt = -1, errAt = -1, loadBinAt = -1, identAt = -1, last = -1;
  int code = -1;
  for (i = 0; i < g_noteCount; ++i) {
    const Note *n = &g_notes[i];
    if (n->port != (int)(p - g_ports) || n->phone != k) continue;
    if (n->code == 1 && (last < 0 || g_notes[last].code != 65535 || strcmp(g_notes[last].text, "0") != 0))
      Fail("COM%d phone %d: progress %d without the 65535 \"0\" before it", p->com, k, n->value);
    if (n->code == 65535 || n->code == 1)
      CHECK(n->onInterfaceThread, "COM%d phone %d: progress not on the interface thread", p->com, k);
    if ((n->code == 5 || n->code == 16) && identAt < 0) {
      identAt = i;
      CHECK(!n->onInterfaceThread, "COM%d phone %d: identity not on the worker thread", p->com, k);
      if (g_hostType == 21)
        CHECK(n->text[0] != 0, "COM%d phone %d: identity text empty", p->com, k);
      else
        CHECK(n->code == 16 && n->text[0] == 0, "COM%d phone %d: code %d \"%s\" for host type %d", p->com, k,
              n->code, n->text, g_hostType);
    }
    if (n->code == 2 && strcmp(n->text, "Load Bin") == 0 && loadBinAt < 0) loadBinAt = i;
    if (n->code == 2 && strcmp(n->text, "OK") == 0) okAt = i;
    if (strncmp(n->text, "-.ERROR", 7) == 0) {
      errAt = i;
      code = atoi(n->text + 8);
      CHECK(n->code == (g_hostType == 21 ? 3 : 2), "COM%d phone %d: error with code %d", p->com, k, n->code);
    }
    if ((g_hostType == 21 && n->code == 4) || (g_hostType != 21 && n->code == 2 && strcmp(n->text, "OK") == 0) ||
        strncmp(n->text, "-.ERROR", 7) == 0)
      ++finals;
    if (g_hostType == 21 && n->code == 4)
      CHECK(okAt >= 0 && okAt == last && n->value == 100, "COM%d phone %d: code 4 not right after \"OK\"", p->com, k);
    last = i;
  }
  CHECK(identAt >= 0, "COM%d phone %d: no identity notification", p->com, k);
  CHECK(finals == 1, "COM%d phone %d: %d final results", p->com, k, finals);
  CHECK(loadBinAt > identAt, "COM%d phone %d: \"Load Bin\" missing or before the identity", p->com, k);
  if (okAt >= 0) {
    CHECK(errAt < 0, "COM%d phone %d: both OK and an error", p->com, k);
    CHECK(p->downloadResult[k] == 1, "COM%d phone %d: OK but Download gave %d", p->com, k, p->downloadResult[k]);
    code = 0;
  } else {
    CHECK(p->downloadResult[k] == 0, "COM%d phone %d: error but Download gave %d", p->com, k, p->downloadResult[k]);
  }
  if (g_hostType != 21) CHECK(p->identity[k][0][0] != 0, "COM%d phone %d: GetPhoneInfo 0 empty", p->com, k);
  *pCode = code;
}

static int ParseRange(const char *s, int *first, int *last) { return sscanf(s, "%d-%d", first, last) == 2; }

static int FlashTest(int argc, char **argv) {
  const char *dll = argv[2], *dz = argv[3], *logPath = NULL, *readyPath = NULL;
  int first = 1, last = 1, mode = 1, i, k;
  struct {
    int com, phone, code, other; /* other: a second code that is as good, or -1 */
  } expect[MAX_EXPECT];
  int expectCount = 0;
  char text[64];
  FILE *log;
  for (i = 4; i < argc; ++i) {
    if (!strcmp(argv[i], "--ports") && i + 1 < argc) ParseRange(argv[++i], &first, &last);
    else if (!strcmp(argv[i], "--phones") && i + 1 < argc) g_phones = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--mode") && i + 1 < argc) mode = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--host-type") && i + 1 < argc) g_hostType = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--log") && i + 1 < argc) logPath = argv[++i];
    else if (!strcmp(argv[i], "--ready") && i + 1 < argc) readyPath = argv[++i];
    else if (!strcmp(argv[i], "--delete-open") && i + 1 < argc) g_deleteOpenCom = atoi(argv[++i]) + 40;
    else if (!strcmp(argv[i], "--expect") && i + 1 < argc && expectCount < MAX_EXPECT) {
      expect[expectCount].other = -1;
      if (sscanf(argv[++i], "%d:%d:%d,%d", &expect[expectCount].com, &expect[expectCount].phone,
                 &expect[expectCount].code, &expect[expectCount].other) >= 3)
        ++expectCount;
    } else {
      fprintf(stderr, "wine_host: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  if (last < first || last - first + 1 > MAX_PORTS || g_phones < 1 || g_phones > 64) {
    fprintf(stderr, "wine_host: bad port range or phone count\n");
    return 2;
  }
  g_interfaceThread = GetCurrentThreadId();
  LoadPlugin(dll);
  api.SetMessageBoxHandler(OnMessageBox, NULL);

  /* The calling order of a download host. */
  api.SetParameter(1, mode);
  api.SetParameter(20, g_hostType);
  CHECK(api.GetDefinedData(0, NULL, text) == 1 && strcmp(text, "QX512A") == 0, "model name");
  CHECK(api.GetDefinedData(1, NULL, text) == 1, "file filter");
  if (api.PreviousLoad(dz, 1) != 1) {
    fprintf(stdout, "FAIL PreviousLoad(%s): %s\n", dz, g_lastMessageBox);
    return 1;
  }
  g_portCount = last - first + 1;
  for (i = 0; i < g_portCount; ++i) {
    Port *p = &g_ports[i];
    p->com = first + i + 40;
    p->callback.vfptr = &g_callbackVtbl;
    p->callback.port = i;
    if (api.NewDll(&p->callback, &p->instance, first + i) != 1) {
      fprintf(stdout, "FAIL NewDll port %d\n", first + i);
      return 1;
    }
  }
  g_workersLeft = g_portCount;
  for (i = 0; i < g_portCount; ++i) g_ports[i].worker = CreateThread(NULL, 0, Worker, &g_ports[i], 0, NULL);
  /* The ready file holds this process's id, by which a debugger attaches when the run stalls. */
  if (readyPath) {
    FILE *f = fopen(readyPath, "wb");
    if (f) {
      fprintf(f, "%lu\n", GetCurrentProcessId());
      fclose(f);
    }
  }
  Pump(&g_workersLeft, 0);
  for (i = 0; i < g_portCount; ++i) {
    WaitForSingleObject(g_ports[i].worker, INFINITE);
    CloseHandle(g_ports[i].worker);
  }
  /* Posted reports still queued are delivered before the instances go. */
  Pump(NULL, 200);

  if (g_noteCount > MAX_NOTES) {
    Fail("%d notifications, more than the %d this host keeps", g_noteCount, MAX_NOTES);
    g_noteCount = MAX_NOTES;
  }
  for (i = 0; i < g_portCount; ++i) {
    Port *p = &g_ports[i];
    for (k = 0; k < g_phones; ++k) {
      int code = -1, want = 0, other = -1, e;
      if (p->downloadResult[k] == -2) {
        fprintf(stdout, "PHONE com=%d n=%d result=ATTACHED\n", p->com, k);
        break;
      }
      if (p->downloadResult[k] == -1) {
        Fail("COM%d phone %d: WaitForPhone gave 0", p->com, k);
        break;
      }
      for (e = 0; e < expectCount; ++e)
        if (expect[e].com == p->com && expect[e].phone == k) {
          want = expect[e].code;
          other = expect[e].other;
        }
      CheckPhone(p, k, &code);
      if (code == 0)
        fprintf(stdout, "PHONE com=%d n=%d result=OK id=\"%s\"\n", p->com, k, p->identity[k][0]);
      else
        fprintf(stdout, "PHONE com=%d n=%d result=ERROR code=%d\n", p->com, k, code);
      if (other < 0)
        CHECK(code == want, "COM%d phone %d: result %d, expected %d", p->com, k, code, want);
      else
        CHECK(code == want || code == other, "COM%d phone %d: result %d, expected %d or %d", p->com, k, code, want,
              other);
    }
  }
  /* Many phones in a row: what each phone takes, it gives back. The first phone's counts include what
   * the first use of every part sets up once. */
  for (i = 0; i < g_portCount && g_phones >= 10; ++i) {
    const Port *p = &g_ports[i];
    fprintf(stdout, "COUNTS com=%d handles %lu -> %lu threads %lu -> %lu\n", p->com, p->handles[0],
            p->handles[g_phones - 1], p->threads[0], p->threads[g_phones - 1]);
    CHECK(p->handles[g_phones - 1] <= p->handles[0] + 2, "COM%d: handles grew from %lu to %lu", p->com,
          p->handles[0], p->handles[g_phones - 1]);
    CHECK(p->threads[g_phones - 1] <= p->threads[0], "COM%d: threads grew from %lu to %lu", p->com,
          p->threads[0], p->threads[g_phones - 1]);
  }
  if (logPath && (log = fopen(logPath, "w")) != NULL) {
    for (i = 0; i < g_noteCount; ++i)
      fprintf(log, "COM%d %d %c %d %d %s\n", g_ports[g_notes[i].port].com, g_notes[i].phone,
              g_notes[i].onInterfaceThread ? 'I' : 'W', g_notes[i].code, g_notes[i].value, g_notes[i].text);
    fclose(log);
  }
  for (i = 0; i < g_portCount; ++i) {
    Port *p = &g_ports[i];
    CHECK(api.DeleteDll(&p->instance) == 1 && p->instance == NULL, "DeleteDll COM%d", p->com);
    if (p->com == g_deleteOpenCom) {
      /* The instance let go of its phone port: the host can open it itself now. */
      char name[32];
      HANDLE h;
      snprintf(name, sizeof name, "\\\\.\\COM%d", p->com);
      h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
      CHECK(h != INVALID_HANDLE_VALUE, "COM%d still held after DeleteDll (error %lu)", p->com, GetLastError());
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  FreeLibrary(api.dll);
  fprintf(stdout, "%s flash\n", g_failures ? "FAILED" : "PASSED");
  fflush(stdout);
  return g_failures ? 1 : 0;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  InitializeCriticalSection(&g_noteLock);
  if (argc >= 3 && strcmp(argv[1], "interface") == 0) return InterfaceTest(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "flash") == 0) return FlashTest(argc, argv);
  fprintf(stderr, "usage: wine_host interface DLL | flash DLL DZ --ports A-B [options]\n");
  return 2;
}
