// The relay controller on the local control COM port (COM103): the 4-byte command F3 EA n F4 power-cycles
// phone port n (1..16). The port is opened and closed around every command.
#pragma once

#include <array>
#include <cstdint>

typedef int BOOL;

// Control COM port the port instance uses.
constexpr int CONTROL_PORT_COM = 103;

// F3 EA n F4 with n = (c - 40) mod 16 (sign of c - 40), 16 when that is 0.
std::array<uint8_t, 4> BuildControlPortCommand(int nComPort);

class CComMngr {
 public:
  CComMngr();
  ~CComMngr();
  CComMngr(const CComMngr&) = delete;
  CComMngr& operator=(const CComMngr&) = delete;

  // TRUE when open (or already open); 115200 8N1, DTR raised, input purged.
  BOOL Open(uint8_t nComPort);
  void Close();
  // TRUE when the bytes were written.
  BOOL Write(const uint8_t* pData, int n);
  // Drops unread input.
  void PurgeRx();
  BOOL IsOpen() const { return m_bOpen; }

 private:
  int m_bError = 0;
  uint32_t m_dwBaud = 115200;  // line settings applied by Open (8N1, no flow control)
  BOOL m_bOpen = 0;
  uint8_t m_nComPort = 0;
  int m_hPort = -1;  // the open tty, -1 when closed
};

// Power-cycles the phone port of COM c through the relay on control COM nControlCom: up to 4 opens 2 s
// apart, then the command. TRUE when it was written.
BOOL ResetControlPort(int c, int nControlCom);
