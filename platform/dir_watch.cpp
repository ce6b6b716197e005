#include "platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef QX_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace qx {

namespace {
constexpr uint32_t kNodeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr uint32_t kEntryEvents = kNodeEvents | IN_CLOSE_WRITE | IN_MODIFY;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// A node watched by itself: only what makes it another port or none.
constexpr uint32_t kNodeSelfEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

CDirWatch::CDirWatch() {
  m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#ifdef QX_HAVE_LIBUDEV
  // Real hardware: a tty's removal or a change of its USB strings may not show in any watched folder.
  udev* u = udev_new();
  udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
  if (mon && udev_monitor_filter_add_match_subsystem_devtype(mon, "tty", nullptr) == 0 &&
      udev_monitor_enable_receiving(mon) == 0) {
    m_udev = u;
    m_monitor = mon;
  } else {
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
  }
#endif
}

CDirWatch::~CDirWatch() {
#ifdef QX_HAVE_LIBUDEV
  if (m_monitor) udev_monitor_unref(static_cast<udev_monitor*>(m_monitor));
  if (m_udev) udev_unref(static_cast<udev*>(m_udev));
#endif
  if (m_fd >= 0) ::close(m_fd);
}

bool CDirWatch::Watching(const std::string& folder) const {
  return std::any_of(m_folders.begin(), m_folders.end(),
                     [&](const WatchedFolder& w) { return w.path == folder && w.node.empty(); });
}

bool CDirWatch::Watch(const std::string& folder, bool writesToo) {
  if (m_fd < 0) return false;
  if (Watching(folder)) return true;
  // Added to what the folder is watched for already under another name, never in its place.
  const uint32_t events = writesToo ? kEntryEvents : kNodeEvents | IN_MASK_ADD;
  const int wd = ::inotify_add_watch(m_fd, folder.c_str(), events | kSelfEvents | IN_ONLYDIR);
  if (wd < 0) return false;
  // The same folder under another name gives the same watch: keep one record per name.
  m_folders.push_back({wd, folder, std::string()});
  return true;
}

bool CDirWatch::WatchNode(const std::string& path) {
  if (m_fd < 0) return false;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (std::any_of(m_folders.begin(), m_folders.end(),
                  [&](const WatchedFolder& w) { return w.path == folder && w.node == name; }))
    return true;
  const int wd = ::inotify_add_watch(m_fd, path.c_str(), kNodeSelfEvents | IN_DONT_FOLLOW);
  if (wd < 0) return false;
  m_folders.push_back({wd, folder, name});
  return true;
}

bool CDirWatch::Take(std::vector<Change>* out) {
  if (m_fd < 0) return false;
  bool complete = true;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN) complete = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        complete = false;
        continue;
      }
      // By value: clang refuses to capture a struct with a flexible array member (inotify_event::name).
      const int wd = ev.wd;
      const auto it = std::find_if(m_folders.begin(), m_folders.end(),
                                   [wd](const WatchedFolder& w) { return w.wd == wd; });
      if (it == m_folders.end()) continue;
      if (!it->node.empty()) {
        // The node's own notice is that of its entry; once it went, its watch is gone too.
        out->push_back({it->path, it->node});
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(m_fd, ev.wd);
          m_folders.erase(std::remove_if(m_folders.begin(), m_folders.end(),
                                         [wd](const WatchedFolder& w) { return w.wd == wd; }),
                          m_folders.end());
        }
        continue;
      }
      if (ev.mask & kSelfEvents) {
        complete = false;
        if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(m_fd, ev.wd);
        m_folders.erase(std::remove_if(m_folders.begin(), m_folders.end(),
                                       [wd](const WatchedFolder& w) { return w.wd == wd; }),
                        m_folders.end());
        continue;
      }
      if (ev.len > 0) {
        // Every record of the folder under its other names hears of it too.
        for (const WatchedFolder& w : m_folders)
          if (w.wd == ev.wd) out->push_back({w.path, std::string(name, ::strnlen(name, ev.len))});
      }
    }
  }
#ifdef QX_HAVE_LIBUDEV
  if (m_monitor) {
    auto* mon = static_cast<udev_monitor*>(m_monitor);
    // The monitor's socket is non-blocking: receive returns null once nothing is queued.
    while (udev_device* d = udev_monitor_receive_device(mon)) {
      if (const char* node = udev_device_get_devnode(d)) out->push_back({std::string(), node});
      udev_device_unref(d);
    }
  }
#endif
  return complete;
}

}  // namespace qx
