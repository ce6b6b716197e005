/*
 * Binds the seam interfaces to the real port listing, box link, relay, controller and image table.
 * The adapters hold no state and only forward, so results and errors pass through unchanged. A
 * port instance gets its four through SPortSeams, while the image loader is reached through a
 * replaceable process-wide pointer.
 */
#include "plugin/port_seams.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "container/image_table.h"
#include "link/port_discovery.h"
#include "log/st_log_file.h"
#include "portbox/control_port.h"
#include "portbox/pebble_comm.h"

namespace qx {
namespace {

class CUsbPortTest final : public IPortTest {
 public:
  // COM numbers are 8-bit in this design.
  bool IsPresent(int nComPort) override { return IsUsbSerialPortPresent(nComPort); }
};

class CPebblePortBox final : public IPortBox {
 public:
  int Init() override { return PebbleComm_Init(); }
  int Cleanup() override { return PebbleComm_Cleanup(); }
  int Open(int c) override { return PebbleComm_Open(c); }
  int Close(int c) override { return PebbleComm_Close(c); }
  int IsConnected(int c, int* pbConnected) override { return PebbleComm_IsConnected(c, pbConnected); }
  int ResetPort(int c) override { return PebbleComm_ResetPort(c); }
};

class CRelayControlPort final : public IControlPort {
 public:
  int ResetControlPort(int nComPort, int nControlPort) override {
    // The leading :: picks the global function; without it the call would find this method and
    // recurse.
    return ::ResetControlPort(nComPort, nControlPort);
  }
};

class CControllerFactory final : public IControllerFactory {
 public:
  std::unique_ptr<IController> Create(const ST_DL_PARAM& param) override {
    return std::make_unique<CController>(param);
  }
};

class CImageTableLoader final : public IImageLoader {
 public:
  bool SetPath(int nType, const char* pszPath) override { return SetImagePath(nType, pszPath); }
  int Load(const char* pszPath, unsigned int dwMask) override { return LoadImages(pszPath, dwMask); }
  void Clear() override { ClearImageTable(); }
  void Free() override { FreeImageTable(); }
};

// Null stands for the default loader. The pointer does not own its object, so a loader put here
// must outlive its use.
std::atomic<IImageLoader*> g_pImageLoader{nullptr};

}  // namespace

const SPortSeams& DefaultPortSeams() {
  // The four adapters are built before the table that points at them, and so are destroyed after
  // it.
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
  // One read serves both the null test and the use, so a SetImageLoader call in between cannot mix
  // two values.
  IImageLoader* p = g_pImageLoader.load();
  return p ? *p : DefaultImageLoader();
}

void SetImageLoader(IImageLoader* pLoader) { g_pImageLoader.store(pLoader); }

}  // namespace qx
