// The system's listing of COM-port device interfaces (Windows SetupAPI and the device registry), one call
// per step, so that the listing's call order and every failure it reports can be tested through a fake.
// Only the Windows build has the system's implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qx {

// The registry properties of one COM-port device; a flag is false when that property could not be read.
struct ComPortProperties {
  bool bFriendlyName = false;
  std::string strFriendlyName;
  bool bDescription = false;
  bool bPhysicalObject = false;
  bool bLocation = false;
  std::string strLocation;
  // The hardware key's "portname"; empty when missing or longer than 6 characters.
  std::string strPortName;
};

class IComPortApi {
 public:
  virtual ~IComPortApi() = default;
  // The operating system's major version; false with *pErr on failure.
  virtual bool OsMajorVersion(uint32_t* pMajor, uint32_t* pErr) = 0;
  // The set of present devices with the COM-port interface class; false with *pErr.
  virtual bool OpenPresentComPorts(uint32_t* pErr) = 0;
  // Interface number nIndex of the set: 1 found, 0 no more items, -1 failure with *pErr.
  virtual int EnumInterface(uint32_t nIndex, uint32_t* pErr) = 0;
  // Reads the interface detail of the interface found last; false with *pErr.
  virtual bool InterfaceDetail(uint32_t* pErr) = 0;
  // The device properties of the interface found last.
  virtual ComPortProperties Properties() = 0;
  // Releases the detail and the set; called once after a successful open, also after a failure.
  virtual void Close() = 0;
};

// The system's listing (Windows only), a fresh one for each listing: every port's worker thread lists at
// the same time. (Not one per thread: the Windows runtime frees a thread's storage before it runs the
// destructors of its thread-local objects, so such an object would be destroyed in freed memory and break
// the heap when the thread ends.)
std::unique_ptr<IComPortApi> NewSystemComPortApi();

}  // namespace qx
