#include "plugin/port_seams.h"

#include <atomic>
#include <cstring>

#include "log/st_log_file.h"

namespace qx {
namespace {

// Until the link layer's port discovery is part of the build, no phone port is ever present.
class CUsbPortTest final : public IPortTest {
 public:
  bool IsPresent(int) override { return false; }
};

// Until the port box link is part of the build, the box never connects.
class CPebblePortBox final : public IPortBox {
 public:
  int Init() override { return 0; }
  int Cleanup() override { return 0; }
  int Open(int) override { return kNotStarted; }
  int Close(int) override { return 0; }
  int IsConnected(int, int* pbConnected) override {
    if (pbConnected) *pbConnected = 0;
    return kNotStarted;
  }
  int ResetPort(int) override { return kUnreachable; }

 private:
  static constexpr int kNotStarted = -249;
  static constexpr int kUnreachable = -254;
};

// Until the control port is part of the build, the relay cannot be reached.
class CRelayControlPort final : public IControlPort {
 public:
  int ResetControlPort(int nComPort, int nControlPort) override {
    Trace(GetLogFile(), "[COM%d] ResetControlPort :: COM%d not available", nComPort, nControlPort);
    return 0;
  }
};

class CControllerFactory final : public IControllerFactory {
 public:
  std::unique_ptr<IController> Create(const ST_DL_PARAM& param) override {
    return std::make_unique<CController>(param);
  }
};

// Until the container reader is part of the build, no firmware can be loaded.
class CImageTableLoader final : public IImageLoader {
 public:
  bool SetPath(int, const char* pszPath) override { return pszPath != nullptr && std::strlen(pszPath) < 260; }
  int Load(const char* pszPath, unsigned int) override {
    Trace(GetLogFile(), "LoadImages :: %s : no container reader in this build", pszPath ? pszPath : "");
    return 0;
  }
  void Clear() override {}
  void Free() override {}
};

std::atomic<IImageLoader*> g_pImageLoader{nullptr};

}  // namespace

const SPortSeams& DefaultPortSeams() {
  static CUsbPortTest portTest;
  static CPebblePortBox portBox;
  static CRelayControlPort controlPort;
  static CControllerFactory controllers;
  static const SPortSeams seams{&portTest, &portBox, &controlPort, &controllers};
  return seams;
}

IImageLoader& DefaultImageLoader() {
  static CImageTableLoader loader;
  return loader;
}

IImageLoader& GetImageLoader() {
  IImageLoader* p = g_pImageLoader.load();
  return p ? *p : DefaultImageLoader();
}

void SetImageLoader(IImageLoader* pLoader) { g_pImageLoader.store(pLoader); }

}  // namespace qx
