// The plug-in's exported C functions and the exported members of its interface classes.
#include <cstring>
#include <memory>

#include "container/image_table.h"
#include "log/st_log_file.h"
#include "platform/message_box.h"
#include "platform/message_sink.h"
#include "plugin/biz_download.h"
#include "plugin/host_params.h"
#include "plugin/port_seams.h"
#include "qx512a/plugin_api.h"

namespace {

constexpr const char* kFileFilter = "DZ Image(*.dz)|*.dz";

}  // namespace

CQxFailure::~CQxFailure() = default;

CInterfaceTemplate::CInterfaceTemplate() = default;
CInterfaceTemplate::CInterfaceTemplate(const CInterfaceTemplate&) = default;
CInterfaceTemplate::~CInterfaceTemplate() = default;
// Assignment ignores its argument and leaves the target as it is.
CInterfaceTemplate& CInterfaceTemplate::operator=(const CInterfaceTemplate&) { return *this; }

extern "C" {

// Undefined types and missing buffers throw to the host: it only ever passes the listed values.
int GetDefinedData(int nType, int* pnValue, char* pszText) {
  switch (nType) {
    case 0:
    case 1:
      if (pszText == nullptr) throw CQxFailure();
      std::strcpy(pszText, nType == 0 ? IMAGE_MODEL_NAME : kFileFilter);
      return 1;
    case 2:
    case 3:
    case 4:
      // Type 2 yields 4, type 3 yields 0 and type 4 yields 1.
      if (pnValue == nullptr) throw CQxFailure();
      *pnValue = nType == 2 ? 4 : nType == 3 ? 0 : 1;
      return 1;
    default:
      throw CQxFailure();
  }
}

// Types other than 1 and 20 change nothing and are still answered with 1.
int SetParameter(int nType, int nValue) {
  if (nType == 1) g_nTransportMode = nValue;
  if (nType == 20) g_nHostType = nValue;
  return 1;
}

int GetParameter(void) { return 1; }

int NewDll(CHostCallback* pHost, CInterfaceTemplate** ppInstance, int nPort) {
  try {
    if (ppInstance == nullptr) return 0;
    // The unique_ptr owns the instance until the host is accepted. With a null pHost, SetHost
    // returns 0, the instance is destroyed on return and *ppInstance keeps its old value.
    auto pInstance = std::make_unique<CBizDownload>(nPort);
    if (!pInstance->SetHost(pHost)) return 0;
    *ppInstance = pInstance.release();
    return 1;
  } catch (...) {
    return 0;
  }
}

// The pointer is cleared after the delete, so a second call with the same variable returns 0
// instead of deleting twice.
int DeleteDll(CInterfaceTemplate** ppInstance) {
  if (ppInstance == nullptr || *ppInstance == nullptr) return 0;
  try {
    delete *ppInstance;
    *ppInstance = nullptr;
    return 1;
  } catch (...) {
    return 0;
  }
}

int PreviousLoad(const char* pszPath, int nFlag) {
  if (nFlag != 1) return 0;
  int nResult = 0;
  try {
    qx::IImageLoader& loader = qx::GetImageLoader();
    // A null path skips the loop and ends in the log branch. Otherwise the loop stops at the first
    // image type whose entry refuses the path.
    bool bPathOk = pszPath != nullptr;
    for (int nType = 0; bPathOk && nType < IMAGE_TYPE_COUNT; ++nType)
      if (IMAGE_MASK_HOST & (1u << nType)) bPathOk = loader.SetPath(nType, pszPath);
    // Loading starts only once each type in IMAGE_MASK_HOST has taken the path.
    if (bPathOk) {
      nResult = loader.Load(pszPath, IMAGE_MASK_HOST);
    } else {
      // An entry's path field holds 259 characters; a longer path cannot be loaded correctly.
      Trace(GetLogFile(), "PreviousLoad :: invalid container path");
    }
  } catch (...) {
    return 0;
  }
  // A refused path and a failed load both end here with nResult 0 and show the box; an exception
  // or a flag other than 1 has already returned 0 without it.
  if (nResult == 0) qx::ShowMessageBox("Image Load Error", IMAGE_MODEL_NAME);
  return nResult;
}

int PumpMessages(int nWaitMs) {
  try {
    return qx::PumpThreadMessages(nWaitMs);
  } catch (...) {
    return 0;
  }
}

void WakeMessagePump(void) {
  try {
    qx::WakeThreadMessagePumps();
  } catch (...) {
  }
}

void SetMessageBoxHandler(QxMessageBoxHandler pHandler, void* pContext) {
  qx::SetMessageBoxHandler(pHandler, pContext);
}

}  // extern "C"
