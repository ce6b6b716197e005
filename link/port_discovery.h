// Lists the phone's USB serial ports that are present now, without opening any. A port is <device
// dir>/COM<n> whose node exists; its friendly name comes from the USB interface or product string of the
// tty (udev), formatted "<name> (COM<n>)", or, for an emulated port, from the COM<n>.name file beside the
// link. Only ports whose friendly name begins with one of g_szUsbPortNames are kept.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct SSerInfo {
  std::string strDevPath;       // <device dir>/COM41
  std::string strPortName;      // COM41
  std::string strFriendlyName;  // QXK Mobile USB Serial Port (COM41)
  int bUsb = 0;                 // 1 when the tty sits on USB (emulated ports count as USB)
  std::string strDescription;   // the friendly name cut before " #"
  int nComPort = 0;             // 1..255
};

// The two accepted friendly-name prefixes, tested in this order.
extern const char* const g_szUsbPortNames[2];

// Thrown by EnumUsbSerialPorts with one of the texts "SetupDiGetClassDevs failed. (err=%lx)" (the device
// directory cannot be opened), "SetupDiEnumDeviceInterfaces failed. (err=%lx)" (listing it failed) or
// "SetupDiGetDeviceInterfaceDetail failed. (err=%lx)".
class CPortListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empties arr and fills it with the present phone ports. A missing device directory means no ports (the
// directory appears with the first phone). Throws CPortListError.
//
// All ports of the process share one listing, kept up to date from change notices of the device folder,
// of the folders its links lead to and of udev: a call while nothing changed reads no folder and no
// file, and a change is seen by the very next call. Safe to call from every port's thread.
void EnumUsbSerialPorts(std::vector<SSerInfo>& arr);

// True when the phone port of this COM number (low 8 bits compared) is present: EnumUsbSerialPorts and a
// search of the result, without the copy. Throws CPortListError.
bool IsUsbSerialPortPresent(int nComPort);

// How many times the shared listing read the whole device folder (for the station's benchmarks).
uint64_t UsbSerialPortListings();

// Every present COM<n> entry of the device directory with its friendly name, before the name filter
// (for the station check). Throws CPortListError.
void EnumComEntries(std::vector<SSerInfo>& arr);

// The name filter and description rule, applied to a raw listing (in place).
void FilterUsbSerialPorts(std::vector<SSerInfo>& arr);

// COM number of a port name "COM<n>" (at most 6 characters, n 1..255), or 0 when it is none.
int ParseComPortName(const std::string& strName);
