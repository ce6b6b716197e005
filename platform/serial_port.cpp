// The one translation unit with termios and tty ioctls: everything above it sees descriptors and
// IoResult values only.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/posix_poll.h"

namespace qx {
namespace {

// EBADF counts as gone too, so a read or write on a descriptor that is no longer open gives kGone,
// not kError.
bool IsGoneErrno(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == EPIPE || e == EBADF; }

// The 0 for a rate not listed is also the value of B0, which would hang up the line, so it can
// double as "no such rate".
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return 0;
  }
}

}  // namespace

int SerialOpen(const std::string& path, int* pErr) {
  int fd;
  do {
    // O_NONBLOCK also keeps open itself from waiting for a carrier, as CLOCAL is not set before
    // SerialConfigure runs.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (pErr) *pErr = errno;
    return -1;
  }
  // Exclusive use: a second open of the same tty (another port instance, ModemManager) fails with EBUSY.
  // TIOCEXCL does not hold against root, so cooperating openers also take an advisory lock.
  if (!::isatty(fd) || ::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Taken before close, which may change errno. A lock held elsewhere shows as EWOULDBLOCK and
    // becomes EBUSY, the same answer TIOCEXCL gives a second opener.
    const int e = errno == EWOULDBLOCK ? EBUSY : errno ? errno : ENOTTY;
    ::close(fd);
    if (pErr) *pErr = e;
    return -1;
  }
  if (pErr) *pErr = 0;
  return fd;
}

void SerialClose(int fd) {
  if (fd >= 0) ::close(fd);
}

bool SerialConfigure(int fd, uint32_t baud, int dataBits, int parity, int stopBits) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  // Looked up before anything is written, so an unlisted rate leaves the port as it was.
  const speed_t sp = SpeedOf(baud);
  if (sp == 0) return false;
  ::cfmakeraw(&t);
  // The size is a field of two bits, not a flag: CS7 put on top of the CS8 that cfmakeraw sets
  // would still read as CS8. The field and the parity, stop and flow bits are therefore cleared
  // before the wanted ones go in.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL makes the driver ignore the carrier line, so a peer that never raises it can still be
  // talked to.
  t.c_cflag |= CREAD | CLOCAL;
  switch (dataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  // PARENB turns parity on and PARODD makes it odd; a value other than 1 or 2 leaves it off.
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag |= PARENB;
  if (stopBits == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once with what is queued, and with 0 bytes when nothing is.
  // SerialRead's handling of a 0 result rests on this.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, sp) != 0 || ::cfsetospeed(&t, sp) != 0) return false;
  // TCSANOW does not wait for queued output, which could hold the caller up when the peer has
  // stopped reading.
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// TIOCMBIS and TIOCMBIC change just the bits handed in, so switching DTR leaves RTS alone and the
// other way round.
static bool SetModemBit(int fd, int bit, bool on) {
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
  // Pseudo-terminals have no modem lines.
  return errno == EINVAL || errno == ENOTTY;
}

bool SerialSetDtr(int fd, bool on) { return SetModemBit(fd, TIOCM_DTR, on); }
bool SerialSetRts(int fd, bool on) { return SetModemBit(fd, TIOCM_RTS, on); }

int SerialQueued(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

IoResult SerialRead(int fd, uint8_t* buf, size_t n) {
  IoResult r;
  if (n == 0) return r;
  for (;;) {
    const ssize_t k = ::read(fd, buf, n);
    if (k > 0) {
      r.n = static_cast<size_t>(k);
      return r;
    }
    if (k == 0) {
      // A non-blocking raw tty returns 0 for an empty queue; after a hang-up it returns 0 for ever.
      short rev = 0;
      if (posix::PollOne(fd, POLLIN, 0, &rev) > 0 && (rev & (POLLHUP | POLLERR | POLLNVAL)))
        r.status = IoStatus::kGone;
      return r;
    }
    if (errno == EINTR) continue;
    r.err = errno;
    r.status = errno == EAGAIN      ? IoStatus::kWouldBlock
               : IsGoneErrno(errno) ? IoStatus::kGone
                                    : IoStatus::kError;
    return r;
  }
}

IoResult SerialWrite(int fd, const uint8_t* buf, size_t n, uint32_t timeoutMs) {
  IoResult r;
  ProtocolDeadline deadline(timeoutMs);
  bool mayWrite = true;  // false after a write that left bytes: the device is full until poll says not
  while (r.n < n) {
    if (mayWrite) {
      const ssize_t k = ::write(fd, buf + r.n, n - r.n);
      if (k > 0) {
        r.n += static_cast<size_t>(k);
        mayWrite = false;
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno != EAGAIN) {
        r.err = errno;
        r.status = IsGoneErrno(errno) ? IoStatus::kGone : IoStatus::kError;
        return r;
      }
    }
    const uint32_t left = deadline.RemainingRealMs();
    if (left == 0) {
      r.status = IoStatus::kTimeout;
      return r;
    }
    short rev = 0;
    const int p = posix::PollOne(fd, POLLOUT, static_cast<int>(left), &rev);
    if (p > 0 && (rev & (POLLHUP | POLLERR | POLLNVAL)) && !(rev & POLLOUT)) {
      r.err = EIO;
      r.status = IoStatus::kGone;
      return r;
    }
    mayWrite = p > 0;
  }
  return r;
}

bool SerialFlush(int fd, bool input, bool output) {
  if (!input && !output) return true;
  return ::tcflush(fd, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH) == 0;
}

IoResult SerialDrain(int fd, size_t maxQueued, uint32_t timeoutMs) {
  // tcdrain can block without bound on a port whose peer stops reading; look at the output queue instead.
  IoResult r;
  int queued = 0;
  // The test for queued <= 0 must come before the cast, which would turn a negative count into a
  // huge one.
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0 || static_cast<size_t>(queued) <= maxQueued)
    return r;
  ProtocolDeadline deadline(timeoutMs);
  for (;;) {
    if (deadline.Expired()) {
      r.status = IoStatus::kTimeout;
      r.n = static_cast<size_t>(queued);
      return r;
    }
    Sleep(1);
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0 || static_cast<size_t>(queued) <= maxQueued)
      return r;
  }
}

PollStatus SerialWaitReadable(int fd, int timeoutMs) {
  short rev = 0;
  const int r = posix::PollOne(fd, POLLIN, timeoutMs, &rev);
  if (r < 0) return PollStatus::kError;
  if (r == 0) return PollStatus::kTimeout;
  if (rev & POLLIN) return PollStatus::kReadable;
  if (rev & (POLLHUP | POLLERR | POLLNVAL)) return PollStatus::kHangup;
  return PollStatus::kTimeout;
}

uint32_t SerialTakeLineErrors(int fd, uint32_t last[6]) {
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return 0;
  const uint32_t now[6] = {static_cast<uint32_t>(c.overrun),     static_cast<uint32_t>(c.frame),
                           static_cast<uint32_t>(c.parity),      static_cast<uint32_t>(c.brk),
                           static_cast<uint32_t>(c.buf_overrun), 1};
  // last[5] is no counter but the mark that the other five hold an earlier reading.
  const bool primed = last[5] != 0;
  // Same order as now[]: overrun, frame, parity, break, buffer overrun.
  static constexpr uint32_t kBits[5] = {0x0002, 0x0008, 0x0004, 0x0010, 0x0001};
  uint32_t mask = 0;
  for (int i = 0; i < 5; ++i) {
    // Any difference counts, so a counter that wrapped round is still seen. If overrun went from 3
    // to 5, the mask gets 0x0002 once and last[0] becomes 5.
    if (primed && now[i] != last[i]) mask |= kBits[i];
    last[i] = now[i];
  }
  last[5] = 1;
  return mask;
}

int PtyOpenMaster(std::string* pSlavePath) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  char name[128];
  // The slave cannot be opened before grantpt and unlockpt have succeeded on the master.
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
    ::close(fd);
    return -1;
  }
  // Raw from the start, so nothing the peer writes before a port configures the slave is echoed back.
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  // posix_openpt is only sure to know O_RDWR and O_NOCTTY, so non-blocking is added afterwards, on
  // top of the flags already set.
  const int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  if (pSlavePath) *pSlavePath = name;
  return fd;
}

}  // namespace qx
