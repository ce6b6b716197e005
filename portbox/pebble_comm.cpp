/*
 * Runs the TCP link to a phone box: the station listens, the box connects, and commands of one
 * byte plus a 32-bit little-endian length offer data or ask for it. Sixteen static slots hold the
 * sockets and states, and calls find their slot from the COM number. PebbleComm_Open listens and
 * accepts, Send and Recv use the accepted connection, and Close drops both sockets so that Open
 * can start afresh. A pending mark carries over between Recv calls, so a late answer on a phone
 * port is awaited and not requested again.
 */
#include "portbox/pebble_comm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/tcp_socket.h"

namespace {

constexpr int kSlots = 16;
constexpr int kOpenWaitMs = 3000;
// Caps one send call, so the socket's send timeout applies to a piece and not to the whole buffer.
constexpr int kSendPiece = 4096;

// nListenState records how far Open got, so a later Open resumes at that step. nComPort keeps the
// last opened COM number for PebbleComm_Cleanup. bRecvPending means a receive request went out and
// its answer has not been read.
struct ST_BOX_SLOT {
  int hListen = -1;
  int nListenState = 0;  // 0 none, 1 created, 2 bound and listening
  int hConn = -1;
  int nConnState = 0;  // 0 none, 3 connected
  int bInit = 0;
  int nComPort = 0;
  int bRecvPending = 0;
};

// COM41 and COM141 both use entry 0. The entries have no lock, so calls on one slot must not
// overlap.
ST_BOX_SLOT g_Slots[kSlots];
// Ports open their links from their own threads.
std::atomic<bool> g_bDebugFileMade{false};

ST_BOX_SLOT* SlotOf(int c) {
  const int i = PebbleSlotIndex(c);
  return i < 0 ? nullptr : &g_Slots[i];
}

int SettingInt(const char* name, int def) {
  const std::string v = qx::GetSettings().Get(name, "");
  if (v.empty()) return def;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  // Takes a complete decimal number from 1 to 65535; "3960x", "0" and "70000" all give the
  // default.
  return (end && *end == 0 && n > 0 && n < 65536) ? static_cast<int>(n) : def;
}

// True when peer (dotted IPv4) lies in the box network (its first three octets).
bool InBoxNetwork(const std::string& peer) {
  // Without the added dot, a network ending in 1 would also match peers whose third octet is 10 or
  // 100.
  const std::string net = qx::GetSettings().BoxNetwork() + ".";
  return peer.size() > net.size() && peer.compare(0, net.size(), net) == 0;
}

// Listening address: the loopback network keeps the port off the LAN; a real box network listens on all
// addresses of the host (the box connects to the station's LAN address).
std::string ListenAddress() {
  return qx::GetSettings().BoxNetwork().rfind("127.", 0) == 0 ? "127.0.0.1" : "0.0.0.0";
}

int MapCreateError(int e) {
  if (e == qx::WSAEMFILE || e == qx::WSAENOBUFS) return PEBBLE_ERR_NO_BUFS;
  if (e == qx::WSAENETDOWN) return PEBBLE_ERR_NET_DOWN;
  return PEBBLE_ERR_SOCKET;
}

int MapBindError(int e) {
  // PebbleMapSocketError would turn these into the general socket error; a separate code lets the
  // caller recognise a listening address or port that cannot be had.
  if (e == qx::WSAEINVAL || e == qx::WSAEADDRINUSE) return PEBBLE_ERR_ADDR;
  if (e == qx::WSAEADDRNOTAVAIL) return PEBBLE_ERR_ADDR;
  return PebbleMapSocketError(e);
}

// Sends all n bytes; false with *pErr on failure, *pSent the bytes that went.
bool SendAll(int s, const uint8_t* p, size_t n, size_t* pSent, int* pErr) {
  *pSent = 0;
  while (*pSent < n) {
    const long k = qx::TcpSend(s, p + *pSent, n - *pSent, pErr);
    if (k <= 0) {
      // A send of 0 bytes makes no progress, so it ends the loop as a reset connection.
      if (k == 0) *pErr = qx::WSAECONNRESET;
      return false;
    }
    *pSent += static_cast<size_t>(k);
  }
  return true;
}

// Leaves bInit and nComPort alone. Descriptors below 0 are skipped, so it also works on a slot
// that was never opened.
void CloseSlotSockets(ST_BOX_SLOT& s) {
  if (s.hConn >= 0) qx::TcpClose(s.hConn);
  if (s.hListen >= 0) qx::TcpClose(s.hListen);
  s.hConn = -1;
  s.hListen = -1;
  s.nConnState = 0;
  s.nListenState = 0;
  s.bRecvPending = 0;
}

}  // namespace

// COM41 and COM141 give 0, COM56 and COM156 give 15; a number outside both ranges gives -1.
int PebbleSlotIndex(int c) {
  if (c >= 41 && c <= 56) return c - 41;
  if (c >= 141 && c <= 156) return c - 141;
  return -1;
}

int PebbleListenPort(int c) {
  // An AT command port shares its phone port's slot, connection and therefore listening port.
  const int i = PebbleSlotIndex(c);
  // With the default base, COM45 and COM145 both have index 4 and so listen on 41 + 4 + 3960 =
  // 4005.
  return (i >= 0 ? 41 + i : c) + SettingInt("box_port_base", 3960);
}

int PebbleResetPort() { return SettingInt("box_reset_port", 6000); }

// Uses the COM number and not the slot, so the two COM numbers of a slot get different addresses:
// COM41 ends in 101, COM141 in 201.
std::string PebbleResetAddress(int c) {
  return qx::GetSettings().BoxNetwork() + "." + std::to_string(c + 60);
}

// Folds the ways a peer or route can vanish into PEBBLE_ERR_LINK_GONE, a socket timeout included.
// Codes not listed become PEBBLE_ERR_SOCKET.
int PebbleMapSocketError(int e) {
  switch (e) {
    case qx::WSAEWOULDBLOCK:
      return PEBBLE_ERR_WOULD_BLOCK;
    case qx::WSAENOTSOCK:
      return PEBBLE_ERR_NOT_CONN;
    case qx::WSAENETDOWN:
      return PEBBLE_ERR_NET_DOWN;
    case qx::WSAENETRESET:
    case qx::WSAECONNABORTED:
    case qx::WSAECONNRESET:
    case qx::WSAENOTCONN:
    case qx::WSAESHUTDOWN:
    case qx::WSAETIMEDOUT:
    case qx::WSAEHOSTUNREACH:
      return PEBBLE_ERR_LINK_GONE;
    case qx::WSAENOBUFS:
      return PEBBLE_ERR_NO_BUFS;
    case qx::WSANOTINITIALISED:
      return PEBBLE_ERR_NOT_INIT;
    default:
      return PEBBLE_ERR_SOCKET;
  }
}

ST_BOX_SLOT_VIEW PebbleSlotView(int c) {
  const ST_BOX_SLOT* s = SlotOf(c);
  if (!s) return {};
  return {s->nListenState, s->nConnState, s->bInit, s->nComPort, s->bRecvPending};
}

int PebbleComm_Init() {
  for (auto& s : g_Slots) {
    // The sockets go first, since the reset on the next line overwrites their descriptors.
    CloseSlotSockets(s);
    s = ST_BOX_SLOT{};
    s.bInit = 1;
  }
  return PEBBLE_OK;
}

int PebbleComm_Cleanup() {
  for (auto& s : g_Slots) {
    // Close clears the states and logs; the call after it also covers slots without a COM number.
    // With bInit back at 0, Send and Recv refuse until the next Init or Open.
    if (s.nComPort != 0) PebbleComm_Close(s.nComPort);
    CloseSlotSockets(s);
    s = ST_BOX_SLOT{};
  }
  g_bDebugFileMade = false;
  return PEBBLE_OK;
}

// Returns PEBBLE_OK even when no box connected within the 3 s wait, so the caller must ask
// PebbleComm_IsConnected for the outcome. On a slot that is already connected it returns without
// waiting.
int PebbleComm_Open(int c) {
  ST_BOX_SLOT* s = SlotOf(c);
  if (!s) return PEBBLE_ERR_NOT_INIT;
  s->nComPort = c;
  if (!s->bInit) s->bInit = 1;
  // Kept for the box's own tools, which look for it beside a box station; nothing is ever written to it,
  // so it is made (empty) on the first use of the box link and not held open. A station on COM ports
  // leaves no such file behind.
  if (!g_bDebugFileMade.exchange(true)) {
    if (std::FILE* f = std::fopen("PebbleDebug.txt", "w")) std::fclose(f);
  }
  int e = 0;
  // When the bind fails the state stays 1 and the socket is kept, so the next Open goes straight
  // to the bind.
  if (s->nListenState == 0) {
    s->hListen = qx::TcpCreate(&e);
    if (s->hListen < 0) return MapCreateError(e);
    s->nListenState = 1;
  }
  if (s->nListenState == 1) {
    const int port = PebbleListenPort(c);
    // The range test must precede the cast: 65580 would wrap to port 44.
    if (port <= 0 || port > 65535 ||
        !qx::TcpBind(s->hListen, ListenAddress(), static_cast<uint16_t>(port), &e))
      return MapBindError(e);
    if (!qx::TcpListen(s->hListen, 4, &e)) return PEBBLE_ERR_SOCKET;
    s->nListenState = 2;
  }
  if (s->nListenState == 2 && s->nConnState != 3) {
    // One deadline covers the whole loop, so a refused peer does not restart the 3 s.
    const qx::ProtocolDeadline deadline(kOpenWaitMs);
    while (s->nConnState != 3) {
      const uint32_t left = deadline.RemainingRealMs();
      bool except = false;
      if (left == 0 || qx::TcpWaitReadable(s->hListen, static_cast<int>(left), &e, &except) <= 0) break;
      std::string peer;
      const int conn = qx::TcpAccept(s->hListen, &peer, &e);
      if (conn < 0) return PEBBLE_ERR_WOULD_BLOCK;
      if (!InBoxNetwork(peer)) {
        Trace(GetLogFile(), "[%d] Connection from %s refused: not the box network", c, peer.c_str());
        qx::TcpClose(conn);
        continue;
      }
      qx::TcpSetSendTimeout(conn, 10000);
      s->hConn = conn;
      s->nConnState = 3;
      s->bRecvPending = 0;
      Trace(GetLogFile(), "[%d] Port open.", c);
    }
    if (s->nConnState != 3) {
      // No box came. Closing the listener puts both states back to 0, which PebbleComm_IsConnected
      // reports as a plain "not connected" and not as an error.
      qx::TcpClose(s->hListen);
      s->hListen = -1;
      s->nListenState = 0;
      s->nConnState = 0;
    }
  }
  return PEBBLE_OK;
}

int PebbleComm_Close(int c) {
  ST_BOX_SLOT* s = SlotOf(c);
  if (!s) return PEBBLE_ERR_NOT_INIT;
  // A repeated Close finds nothing open and just logs. The listener goes too, so the next Open
  // creates and binds a new one.
  if (s->nConnState == 3 || s->hConn >= 0) {
    qx::TcpClose(s->hConn);
    s->hConn = -1;
    s->nConnState = 0;
  }
  if (s->nListenState != 0 || s->hListen >= 0) {
    qx::TcpClose(s->hListen);
    s->hListen = -1;
    s->nListenState = 0;
  }
  // A receive left pending belonged to the closed connection.
  s->bRecvPending = 0;
  Trace(GetLogFile(), "[%d] Port close.", c);
  return PEBBLE_OK;
}

int PebbleComm_Send(int c, const uint8_t* pData, int n, int* pSent) {
  if (pSent) *pSent = 0;
  ST_BOX_SLOT* s = SlotOf(c);
  if (!s || !s->bInit || s->nConnState != 3) return PEBBLE_ERR_NOT_INIT;
  if (s->hConn < 0) return PEBBLE_ERR_NOT_CONN;
  if (n < 0 || (n > 0 && !pData)) return PEBBLE_ERR_SOCKET;
  uint8_t header[5];
  header[0] = 0x01;
  // For n = 300 the header is 01 2C 01 00 00.
  qx::PutLe32(header + 1, static_cast<uint32_t>(n));
  int e = 0;
  size_t sent = 0;
  if (!SendAll(s->hConn, header, sizeof header, &sent, &e)) {
    Trace(GetLogFile(), "[%d] Send data error : %d.", c, e);
    return PebbleMapSocketError(e);
  }
  size_t off = 0;
  const size_t total = static_cast<size_t>(n);
  while (off < total) {
    const size_t piece = std::min<size_t>(kSendPiece, total - off);
    const long k = qx::TcpSend(s->hConn, pData + off, piece, &e);
    if (k <= 0) {
      if (k == 0) e = qx::WSAECONNRESET;
      // Part of the data went: the box has it and the next exchange tells whether the rest is missed.
      if (off > 0 && (e == qx::WSAEWOULDBLOCK || e == qx::WSAETIMEDOUT)) break;
      Trace(GetLogFile(), "[%d] Send data error : %d.", c, e);
      return PebbleMapSocketError(e);
    }
    off += static_cast<size_t>(k);
  }
  // PEBBLE_OK can come with fewer than n bytes sent, so the caller has to compare *pSent with n.
  if (pSent) *pSent = static_cast<int>(off);
  // Clearing the mark makes the next PebbleComm_Recv send a fresh request.
  s->bRecvPending = 0;
  Trace(GetLogFile(), "[%d] Send data. Size : %d.", c, n);
  return PEBBLE_OK;
}

// Takes bytes that are already queued; failing that, it asks the box for nSize bytes and waits.
// One successful read ends the call, so *pReceived may be less than nSize.
int PebbleComm_Recv(int c, uint8_t* pBuf, int nSize, int* pReceived, int nWaitMs) {
  if (pReceived) *pReceived = 0;
  ST_BOX_SLOT* s = SlotOf(c);
  if (!s || !s->bInit) return PEBBLE_ERR_NOT_INIT;
  if (s->nConnState != 3 || s->hConn < 0) return PEBBLE_ERR_NOT_CONN;
  if (nSize <= 0 || !pBuf) return PEBBLE_OK;
  CSTLogFile* log = GetLogFile();
  int e = 0;
  const long queued = qx::TcpQueued(s->hConn, &e);
  if (queued < 0) {
    Trace(log, "[%d] Send data. ioctlsocket error : %d.", c, e);
    return PebbleMapSocketError(e);
  }
  // An answer that arrived after an earlier timeout is picked up here without a new request. Bytes
  // beyond nSize stay queued for the next call.
  if (queued > 0) {
    const long k =
        qx::TcpRecv(s->hConn, pBuf, std::min<size_t>(static_cast<size_t>(queued), nSize), false, &e);
    if (k < 0) {
      Trace(log, "[%d] Recv data. Recv buffered data was fail : %d.", c, e);
      return PebbleMapSocketError(e);
    }
    if (k > 0) {
      if (pReceived) *pReceived = static_cast<int>(k);
      s->bRecvPending = 0;
      Trace(log, "[%d] Recv data. Recv buffered data. Size : %d.", c, static_cast<int>(k));
      return PEBBLE_OK;
    }
  }
  // After a receive that timed out the box still owes that answer: ask again only on the AT port.
  if (!s->bRecvPending || c > 100) {
    uint8_t cmd[5];
    // Both COM numbers of a slot share one connection, so this byte tells their requests apart.
    cmd[0] = c > 100 ? 0x09 : 0x00;
    qx::PutLe32(cmd + 1, static_cast<uint32_t>(nSize));
    const long k = qx::TcpSend(s->hConn, cmd, sizeof cmd, &e);
    if (k < 0) return PebbleMapSocketError(e);
    Trace(log, "[%d] Send recv command.", c);
    if (k < 5) return PEBBLE_ERR_NET_DOWN;
  }
  // 300 is the one value that selects the short wait; others, 0 and 500 among them, wait 10 s.
  const qx::ProtocolDeadline deadline(nWaitMs == 300 ? 300 : 10000);
  bool except = false;
  const int w = qx::TcpWaitReadable(s->hConn, static_cast<int>(deadline.RemainingRealMs()), &e, &except);
  if (w == 0) {
    // The request stays outstanding, so the next call on a phone port waits for its answer without
    // sending another.
    s->bRecvPending = 1;
    Trace(log, "[%d] Recv command timeout.", c);
    return PEBBLE_ERR_RECV_TIMEOUT;
  }
  if (w < 0) {
    Trace(log, "[%d] Recv command. select error : %d.", c, e);
    return PebbleMapSocketError(e);
  }
  if (except) return PEBBLE_ERR_SOCKET;
  const long k = qx::TcpRecv(s->hConn, pBuf, static_cast<size_t>(nSize), false, &e);
  if (k < 0) {
    Trace(log, "[%d] Recv command. error : %d.", c, e);
    return PebbleMapSocketError(e);
  }
  // Readable with 0 bytes means the box closed the connection. The slot still says connected until
  // PebbleComm_IsConnected or PebbleComm_Close resets it.
  if (k == 0) return PEBBLE_ERR_LINK_GONE;
  if (pReceived) *pReceived = static_cast<int>(k);
  s->bRecvPending = 0;
  Trace(log, "[%d] Recv %d bytes data.", c, static_cast<int>(k));
  return PEBBLE_OK;
}

int PebbleComm_IsConnected(int c, int* pConnected) {
  *pConnected = 0;
  ST_BOX_SLOT* s = SlotOf(c);
  if (!s || !s->bInit) return PEBBLE_ERR_NOT_INIT;
  if (s->nConnState == 3 && s->nListenState == 2) {
    int e = 0;
    bool except = false;
    // TCP signals both data and an orderly close as readable, so the read below tells them apart.
    // No event within 1 ms counts as connected.
    const int w = qx::TcpWaitReadable(s->hConn, 1, &e, &except);
    if (w < 0) return PebbleMapSocketError(e);
    if (w > 0) {
      uint8_t b = 0;
      const long k = qx::TcpRecv(s->hConn, &b, 1, true, &e);
      if (k == 0) {
        // Closes the listener as well, so the next Open starts from state 0.
        PebbleComm_Close(c);
        Trace(GetLogFile(), "[%d] PebbleComm_IsConnected: DisConnected.", c);
        return PEBBLE_OK;
      }
      if (k < 0) return PebbleMapSocketError(e);
    }
    *pConnected = 1;
    Trace(GetLogFile(), "[%d] PebbleComm_IsConnected: Connected.", c);
    return PEBBLE_OK;
  }
  // A slot at rest is a valid answer, PEBBLE_OK with 0; a half-open one is an error.
  if (s->nConnState == 0 && s->nListenState == 0) return PEBBLE_OK;
  return PEBBLE_ERR_NOT_CONN;
}

// The connection itself is the request: no bytes are sent, and the slot's own link is not touched.
// Success means that the connection was accepted; a refusal and a timeout both give
// PEBBLE_ERR_WOULD_BLOCK.
int PebbleComm_ResetPort(int c) {
  if (PebbleSlotIndex(c) < 0) return PEBBLE_ERR_NOT_INIT;
  int e = 0;
  const qx::ProtocolDeadline deadline(kOpenWaitMs);
  const int s = qx::TcpConnect(PebbleResetAddress(c), static_cast<uint16_t>(PebbleResetPort()),
                               static_cast<int>(deadline.RemainingRealMs()), &e);
  if (s < 0) return PEBBLE_ERR_WOULD_BLOCK;
  qx::TcpClose(s);
  return PEBBLE_OK;
}
