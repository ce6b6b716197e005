// Change notices for the port listing: which entries of the watched folders were created, removed,
// renamed or written (inotify), and which tty nodes the kernel added, removed or changed (a udev monitor,
// when the build has libudev). Reading the notices never blocks, so every port's once-a-second presence
// test can ask for them and reuse one listing while nothing changed.
#pragma once

#include <string>
#include <vector>

namespace qx {

class CDirWatch {
 public:
  struct Change {
    std::string folder;  // the watched folder the entry is in ("" for a udev notice)
    std::string name;    // the entry's name in it; for a udev notice the node's path (/dev/ttyACM0)
  };

  CDirWatch();
  ~CDirWatch();
  CDirWatch(const CDirWatch&) = delete;
  CDirWatch& operator=(const CDirWatch&) = delete;

  // False when no notices can be had at all (the caller then lists every time).
  bool Ok() const { return m_fd >= 0; }
  // Starts watching a folder's entries; true when it is (or already was) watched. Without writesToo only
  // entries that come, go or change their attributes are told of, not writes to them: for the folders
  // the links lead to (/dev, /dev/pts), where every terminal of the machine writes and closes.
  bool Watch(const std::string& folder, bool writesToo = true);
  bool Watching(const std::string& folder) const;
  // The descriptor that turns readable when folder notices wait, for a thread that sleeps until one
  // comes (-1 when !Ok()); udev notices are not on it.
  int NoticeFd() const { return m_fd; }

  // Watches one entry itself (a tty node that a link leads to) for its removal, renaming and attribute
  // changes; its notices name the entry in its folder like a folder's. Its removal is an ordinary notice,
  // after which it is no longer watched. True when it is (or already was) watched.
  bool WatchNode(const std::string& path);

  // Appends the notices that arrived since the last call. False when notices were lost (the queue
  // overflowed, a watched folder itself went away or was moved, reading failed): the caller must list
  // everything again; the folder that went away is no longer watched.
  bool Take(std::vector<Change>* out);

 private:
  int m_fd = -1;
  struct WatchedFolder {
    int wd;
    std::string path;
    std::string node;  // the entry of path watched by itself; empty: the folder's entries
  };
  std::vector<WatchedFolder> m_folders;
  void* m_udev = nullptr;     // udev context, when built with libudev
  void* m_monitor = nullptr;  // its monitor of tty nodes
};

}  // namespace qx
