// The port box link: in transport mode 2 a LAN-attached box carries each phone port's bytes over TCP. The
// plug-in is the server: the slot of COM c listens on TCP port c + 3960 and accepts only a connection
// from the box network (setting box_network, three octets). The box's reset service is
// <box network>.<c + 60>:6000; a connection to it is the power-cycle request.
//
// Frames to the box (little-endian): data 01 <u32 n> <n bytes>; receive command 00 (phone port, c <= 100)
// or 09 (AT command port) <u32 largest count wanted>. The box answers a receive command with raw bytes.
//
// 16 slots: COM41..COM56 use slots 0..15 and their AT command ports COM141..COM156 the same slot and
// connection. Other COM numbers have no slot and are refused (PEBBLE_ERR_NOT_INIT). Each slot is used by
// one port's worker thread only; Init and Cleanup run while no port works.
#pragma once

#include <cstdint>
#include <string>

// Result codes (0 = success).
constexpr int PEBBLE_OK = 0;
constexpr int PEBBLE_ERR_RECV_TIMEOUT = -245;  // no answer to a receive command in time
constexpr int PEBBLE_ERR_SOCKET = -246;        // other socket error
constexpr int PEBBLE_ERR_NET_DOWN = -247;      // network down; receive command not sent whole
constexpr int PEBBLE_ERR_NO_BUFS = -248;       // no buffer space or too many sockets
constexpr int PEBBLE_ERR_NOT_INIT = -249;      // slot not initialised / not connected (send) / no slot
constexpr int PEBBLE_ERR_NOT_CONN = -251;      // not connected (receive, connection test) or not a socket
constexpr int PEBBLE_ERR_ADDR = -252;          // listening address in use or invalid
constexpr int PEBBLE_ERR_LINK_GONE = -253;     // connection reset/aborted/closed by the box
constexpr int PEBBLE_ERR_WOULD_BLOCK = -254;   // would block; accept failed; reset service unreachable

int PebbleComm_Init();
int PebbleComm_Cleanup();
// Listens and waits at most 3 s for the box; 0 also when it did not come (see PebbleComm_IsConnected).
int PebbleComm_Open(int c);
int PebbleComm_Close(int c);
int PebbleComm_Send(int c, const uint8_t* pData, int n, int* pSent);
// nWaitMs 300 waits 0.3 s for the answer to a receive command, any other value 10 s.
int PebbleComm_Recv(int c, uint8_t* pBuf, int nSize, int* pReceived, int nWaitMs);
int PebbleComm_IsConnected(int c, int* pConnected);
int PebbleComm_ResetPort(int c);

// Slot index of COM c (0..15), or -1 when c has none.
int PebbleSlotIndex(int c);
// Listening TCP port of COM c's slot: the slot's phone port + 3960 (setting box_port_base replaces 3960),
// so COM141 listens where COM41 does.
int PebbleListenPort(int c);
// IPv4 address and TCP port of the reset service for COM c.
std::string PebbleResetAddress(int c);
int PebbleResetPort();
// Maps a Windows Sockets error number to a result code (the general table).
int PebbleMapSocketError(int wsaError);

// Test view of a slot's fields.
struct ST_BOX_SLOT_VIEW {
  int nListenState;  // 0 none, 1 created, 2 bound and listening
  int nConnState;    // 0 none, 3 connected
  int bInit;
  int nComPort;
  int bRecvPending;
};
ST_BOX_SLOT_VIEW PebbleSlotView(int c);
