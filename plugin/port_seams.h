// The outside things a port instance depends on, each behind a small interface so that the wait loops,
// the identification and Download can be driven by fakes in tests. DefaultPortSeams() gives the real
// ones; the library-wide image loader and port box link are also used by the exports and the library's
// load and unload.
#pragma once

#include <memory>

#include "control/controller.h"

namespace qx {

// Whether the phone's USB serial port with a COM number is present (listing only, no port is opened).
class IPortTest {
 public:
  virtual ~IPortTest() = default;
  // Compares the low 8 bits of the COM numbers. Throws (any exception) when the listing fails.
  virtual bool IsPresent(int nComPort) = 0;
};

// The port box link (TCP, one slot per phone port). Results: 0 or a negative link code.
class IPortBox {
 public:
  virtual ~IPortBox() = default;
  virtual int Init() = 0;
  virtual int Cleanup() = 0;
  // Waits at most 3 s for the box; 0 also when it did not connect (IsConnected tells).
  virtual int Open(int nComPort) = 0;
  virtual int Close(int nComPort) = 0;
  virtual int IsConnected(int nComPort, int* pbConnected) = 0;
  // Asks the box to power-cycle the port.
  virtual int ResetPort(int nComPort) = 0;
};

// The relay on the control COM port that power-cycles one phone port.
class IControlPort {
 public:
  virtual ~IControlPort() = default;
  // TRUE (nonzero) when the command was written.
  virtual int ResetControlPort(int nComPort, int nControlPort) = 0;
};

class IControllerFactory {
 public:
  virtual ~IControllerFactory() = default;
  // A controller for the attached phone; null when it cannot be made.
  virtual std::unique_ptr<IController> Create(const ST_DL_PARAM& param) = 0;
};

// The process-wide image table and its loader.
class IImageLoader {
 public:
  virtual ~IImageLoader() = default;
  // Stores the container path in the entry of image type nType; false when it does not fit.
  virtual bool SetPath(int nType, const char* pszPath) = 0;
  // 1 when the container holds this model and every image type of dwMask is in the table.
  virtual int Load(const char* pszPath, unsigned int dwMask) = 0;
  virtual void Clear() = 0;
  virtual void Free() = 0;
};

struct SPortSeams {
  IPortTest* pPortTest;
  IPortBox* pPortBox;
  IControlPort* pControlPort;
  IControllerFactory* pControllers;
};

// The real implementations (process-wide objects, never destroyed before the library unloads).
const SPortSeams& DefaultPortSeams();
IImageLoader& DefaultImageLoader();

// The image loader the exports use; tests may put a fake in place (null restores the default).
IImageLoader& GetImageLoader();
void SetImageLoader(IImageLoader* pLoader);

}  // namespace qx
