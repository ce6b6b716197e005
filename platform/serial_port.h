// POSIX tty access for the phone's serial ports and the control port, and pseudo-terminal pairs for the
// handset emulator and tests. Everything termios/ioctl lives in serial_port.cpp.
//
// Ports are opened raw binary, never as a controlling terminal, non-blocking and close-on-exec, with
// TIOCEXCL so that no second opener gets in. A device that went away shows as IoStatus::kGone: a hung-up
// tty (USB device gone) reads 0 bytes after reporting readable and fails writes with EIO; a
// pseudo-terminal whose other end closed fails reads with EIO; poll reports POLLHUP. Only EAGAIN and
// EINTR are retried. Upon a failed configure the port's settings are unknown (partial updates may have
// happened); the caller closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

enum class IoStatus {
  kOk,          // n bytes moved (n may be 0 for a read of an empty queue)
  kWouldBlock,  // nothing could be moved now
  kGone,        // the device or the other end went away
  kTimeout,     // a bounded write did not finish in time (n bytes went out)
  kError,       // any other failure (err holds errno)
};

struct IoResult {
  IoStatus status = IoStatus::kOk;
  size_t n = 0;
  int err = 0;
};

// Opens a tty; returns the descriptor, or -1 with *pErr set (ENOENT/ENODEV for a vanished device, EBUSY
// when another opener holds it).
int SerialOpen(const std::string& path, int* pErr);
void SerialClose(int fd);

// Raw binary, the given speed (standard rates only), data bits 5..8, parity 0 none / 1 odd / 2 even, stop
// bits 0 one / 2 two, receiver on, modem control lines honoured, no flow control. False on failure.
bool SerialConfigure(int fd, uint32_t baud, int dataBits, int parity, int stopBits);
// Raises or drops DTR (and RTS). False on failure (pseudo-terminals have no modem lines: true).
bool SerialSetDtr(int fd, bool on);
bool SerialSetRts(int fd, bool on);

// Bytes queued for reading (FIONREAD), or -1 when the query failed.
int SerialQueued(int fd);
// Takes at most n bytes that are already queued; never blocks.
IoResult SerialRead(int fd, uint8_t* buf, size_t n);
// Writes all n bytes, waiting for room at most timeoutMs (a protocol deadline) in all. The whole rest is
// handed to the driver in every write(); when it takes only part, the next write waits until poll reports
// room, so a full device costs one write per piece it takes and no write that fails with EAGAIN.
// kTimeout: n bytes went out and the rest did not (a frame cut short; the caller must not send more of it).
IoResult SerialWrite(int fd, const uint8_t* buf, size_t n, uint32_t timeoutMs);
// Drops queued input and/or output (tcflush). False on failure.
bool SerialFlush(int fd, bool input, bool output);
// Waits until the driver's output queue (TIOCOUTQ) holds at most maxQueued bytes, at most timeoutMs (a
// protocol deadline). kOk when it does, or when the driver cannot tell (it is never asked twice in that
// case: n = 0); kTimeout with n = the bytes still queued. Pseudo-terminals always report 0.
IoResult SerialDrain(int fd, size_t maxQueued, uint32_t timeoutMs);

enum class PollStatus { kTimeout, kReadable, kHangup, kError };
// Waits at most timeoutMs real milliseconds (0: just look) for input or a hang-up.
PollStatus SerialWaitReadable(int fd, int timeoutMs);

// Line error counters (overrun, frame, parity, break, buffer overrun) since the last call, as a mask of
// the Windows communication error bits (CE_OVERRUN 0x2, CE_FRAME 0x8, CE_RXPARITY 0x4, CE_BREAK 0x10,
// CE_RXOVER 0x1). Drivers without counters (pseudo-terminals) always give 0. last holds the previous
// counters between calls; pass a zeroed array first (the first call only primes it).
uint32_t SerialTakeLineErrors(int fd, uint32_t last[6]);

// A pseudo-terminal pair: the master descriptor (non-blocking, raw, close-on-exec) and the path of the
// slave tty, which stays closed until a port opens it. -1 on failure.
int PtyOpenMaster(std::string* pSlavePath);

}  // namespace qx
