#include "emulator/efs_service.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"
#include "platform/clock.h"

namespace qx::emu {

namespace {

constexpr uint16_t EFS2_DIAG_OPEN = 2;
constexpr uint16_t EFS2_DIAG_CLOSE = 3;
constexpr uint16_t EFS2_DIAG_WRITE = 5;
constexpr uint16_t EFS2_DIAG_UNLINK = 8;
constexpr uint16_t EFS2_DIAG_MKDIR = 9;
constexpr uint16_t EFS2_DIAG_RMDIR = 10;
constexpr uint16_t EFS2_DIAG_OPENDIR = 11;
constexpr uint16_t EFS2_DIAG_READDIR = 12;
constexpr uint16_t EFS2_DIAG_CLOSEDIR = 13;
constexpr uint16_t EFS2_DIAG_STAT = 15;
constexpr uint16_t EFS2_DIAG_RMFILES = 50;
constexpr uint16_t EFS2_DIAG_WRITE_PROBE = 51;

// open flags as the EFS2 API defines them (POSIX values)
constexpr uint32_t O_ACCMODE_ = 3, O_WRONLY_ = 1, O_RDWR_ = 2, O_CREAT_ = 0100, O_EXCL_ = 0200,
                   O_TRUNC_ = 01000, O_APPEND_ = 02000;

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxName = 128;
constexpr size_t kMaxOpenFiles = 32;
constexpr size_t kMaxOpenDirs = 16;
// The file system's entry table is finite like a real one's: beyond it, new entries get ENOSPC.
constexpr size_t kMaxNodes = 8192;
// The phone's write buffer: 4096 bytes with the write-size probe, 1024 without it.
constexpr size_t kMaxWrite = 4096, kMaxWriteWithoutProbe = 1024;
constexpr uint32_t S_IFDIR_ = 0040000, S_IFREG_ = 0100000;

std::string Parent(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}

std::string BaseName(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsBelow(const std::string& p, const std::string& dir) {
  if (dir == "/") return p != "/";
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

class CEfsRequest {
 public:
  CEfsRequest(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) : m(m), req(req), rsp(rsp) {}

  bool Run() {
    const uint16_t cmd = GetLe16(&req[2]);
    switch (cmd) {
      case EFS2_DIAG_OPEN:
        return Open(), true;
      case EFS2_DIAG_CLOSE:
        return Close(), true;
      case EFS2_DIAG_WRITE:
        return Write(), true;
      case EFS2_DIAG_UNLINK:
        return Unlink(), true;
      case EFS2_DIAG_MKDIR:
        return Mkdir(), true;
      case EFS2_DIAG_RMDIR:
        return Rmdir(), true;
      case EFS2_DIAG_OPENDIR:
        return OpenDir(), true;
      case EFS2_DIAG_READDIR:
        return ReadDir(), true;
      case EFS2_DIAG_CLOSEDIR:
        return CloseDir(), true;
      case EFS2_DIAG_STAT:
        return Stat(), true;
      case EFS2_DIAG_RMFILES:
        return RmFiles(), true;
      case EFS2_DIAG_WRITE_PROBE:
        return Probe(), true;
      default:
        return false;
    }
  }

 private:
  std::vector<uint8_t> Rsp(size_t len) {
    std::vector<uint8_t> r(len, 0);
    std::memcpy(r.data(), req.data(), 4);
    return r;
  }
  void Send(const std::vector<uint8_t>& r) { rsp.Send(r); }

  // A 32-bit field of the request, or false (and a bad-length answer) when the request is too short.
  bool Field(size_t off, uint32_t& v) {
    if (!InBounds(req.size(), off, 4)) return BadLen();
    v = GetLe32(&req[off]);
    return true;
  }
  bool BadLen() {
    std::vector<uint8_t> r{0x15};
    r.insert(r.end(), req.begin(), req.begin() + static_cast<long>(std::min<size_t>(req.size(), 32)));
    rsp.Error(req[0], "EFS2 request too short");
    rsp.Send(r);
    return false;
  }

  // The NUL-terminated path at `off`, which must end the request. Error number in `err` when it is not
  // a usable path.
  // `dirOk`: the request concerns a directory, so one trailing "/" may close the path; on any other
  // request a trailing "/" names a directory where a file is meant (not a directory error).
  bool Path(size_t off, std::string& out, int32_t& err, bool dirOk = true) {
    if (off >= req.size()) return BadLen();
    const uint8_t* p = &req[off];
    const size_t n = req.size() - off;
    const void* nul = std::memchr(p, 0, n);
    err = 0;
    if (!nul) {
      rsp.Error(req[0], "EFS2 path without its terminating NUL");
      err = EFS_EINVAL;
      return true;
    }
    const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
    if (len + 1 != n) rsp.Error(req[0], "EFS2 request longer than its path");
    std::string raw(reinterpret_cast<const char*>(p), len);
    if (raw.empty()) {
      err = EFS_ENOENT;
      return true;
    }
    if (raw.size() > kMaxPath) {
      err = EFS_ENAMETOOLONG;
      return true;
    }
    out = EfsCanonicalPath(raw);
    if (!dirOk && out.size() != raw.size()) err = EFS_ENOTDIR;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('/', start);
      if (end == std::string::npos) end = out.size();
      if (end - start > kMaxName) err = EFS_ENAMETOOLONG;
      start = end + 1;
    }
    return true;
  }

  EfsNode* Node(const std::string& p) {
    auto it = m.efs.nodes.find(p);
    return it == m.efs.nodes.end() ? nullptr : &it->second;
  }
  bool IsOpen(const std::string& p) const {
    for (const auto& [fd, f] : m.efs.openFiles)
      if (f.path == p) return true;
    return false;
  }
  uint32_t Now() const { return 1700000000u + GetTickCount() / 1000; }

  // The scenario's fault for this request when it is of kind `k`.
  const FaultRule* Fault(FaultKind k) const {
    const FaultRule* f = rsp.Fault();
    return f && f->kind == k ? f : nullptr;
  }
  // Out of room for new entries: the entry table is full or every byte of data space is taken (a new
  // file or directory needs a block of its own on the phone).
  bool NoRoomForEntry() const {
    return m.efs.nodes.size() >= kMaxNodes || m.efs.UsedBytes() >= m.efs.capacity;
  }
  static bool Writing(uint32_t oflag) {
    return (oflag & O_ACCMODE_) == O_WRONLY_ || (oflag & O_ACCMODE_) == O_RDWR_;
  }

  void Open() {
    uint32_t oflag = 0, mode = 0;
    std::string path;
    int32_t err = 0;
    if (!Field(4, oflag) || !Field(8, mode) || !Path(12, path, err, false)) return;
    int32_t fd = -1;
    if (!err) err = DoOpen(path, oflag, mode, fd);
    auto r = Rsp(12);
    PutLe32(&r[4], static_cast<uint32_t>(err ? -1 : fd));
    PutLe32(&r[8], static_cast<uint32_t>(err));
    Send(r);
  }

  int32_t DoOpen(const std::string& path, uint32_t oflag, uint32_t mode, int32_t& fd) {
    EfsNode* n = Node(path);
    if (n && n->isDir) return EFS_EISDIR;
    EfsNode* parent = Node(Parent(path));
    if (!parent) return EFS_ENOENT;
    if (!parent->isDir) return EFS_ENOTDIR;
    if (n && (oflag & O_CREAT_) && (oflag & O_EXCL_)) return EFS_EEXIST;
    if (!n && !(oflag & O_CREAT_)) return EFS_ENOENT;
    const bool writing = Writing(oflag);
    if (writing && Fault(FaultKind::EfsNoSpace)) return EFS_ENOSPC;
    if (m.efs.openFiles.size() >= kMaxOpenFiles) return EFS_EMFILE;
    if (!n && NoRoomForEntry()) return EFS_ENOSPC;
    if (!n) {
      n = &m.efs.nodes[path];
      *n = EfsNode{false, {}, S_IFREG_ | (mode & 0777), Now(), Now(), Now()};
    }
    // Without O_TRUNC an existing file keeps its bytes beyond what is written now.
    if ((oflag & O_TRUNC_) && writing) n->data.clear();
    fd = m.efs.nextFd++;
    m.efs.openFiles[fd] = EfsState::OpenFile{path, oflag};
    return EFS_ENOERR;
  }

  void Close() {
    uint32_t fd = 0;
    if (!Field(4, fd)) return;
    int32_t err = EFS_ENOERR;
    auto it = m.efs.openFiles.find(static_cast<int32_t>(fd));
    if (it == m.efs.openFiles.end()) {
      err = EFS_EBADF;
      rsp.Error(req[0], "EFS2 close of a descriptor that is not open");
    } else {
      EfsNode* node = Node(it->second.path);
      if (node && Writing(it->second.oflag)) {
        // The phone's flush at close: it can run out of space, or leave another size than was written.
        // The descriptor is released either way.
        if (Fault(FaultKind::EfsNoSpace)) err = EFS_ENOSPC;
        if (const FaultRule* f = Fault(FaultKind::EfsSizeSkew))
          node->data.resize(node->data.size() + (f->hasValue ? f->value : 1), 0xFF);
      }
      m.efs.openFiles.erase(it);
    }
    auto r = Rsp(8);
    PutLe32(&r[4], static_cast<uint32_t>(err));
    Send(r);
  }

  void Write() {
    uint32_t fd = 0, offset = 0;
    if (!Field(4, fd) || !Field(8, offset)) return;
    if (req.size() < 12) return (void)BadLen();
    const size_t n = req.size() - 12;
    int32_t err = EFS_ENOERR;
    uint32_t written = 0;
    auto it = m.efs.openFiles.find(static_cast<int32_t>(fd));
    EfsNode* node = it == m.efs.openFiles.end() ? nullptr : Node(it->second.path);
    if (!node) {
      err = EFS_EBADF;
      rsp.Error(req[0], "EFS2 write to a descriptor that is not open");
    } else if (!Writing(it->second.oflag)) {
      err = EFS_EBADF;
      rsp.Error(req[0], "EFS2 write to a descriptor opened for reading");
    } else if (n > (m.efs.writeProbe ? kMaxWrite : kMaxWriteWithoutProbe)) {
      err = EFS_EINVAL;
      rsp.Error(req[0], "EFS2 write larger than the phone's buffer");
    } else if (Fault(FaultKind::EfsNoSpace)) {
      err = EFS_ENOSPC;
    } else {
      const uint64_t at = (it->second.oflag & O_APPEND_) ? node->data.size() : offset;
      uint64_t want = n;
      if (const FaultRule* f = Fault(FaultKind::EfsShortWrite))
        want = f->hasValue ? std::min<uint64_t>(f->value, n) : n / 2;
      // Like a POSIX write, the phone stores what still fits and says how much; only a write that can
      // store nothing at all answers no space.
      const uint64_t size = node->data.size(), used = m.efs.UsedBytes();
      const uint64_t room = m.efs.capacity > used ? m.efs.capacity - used : 0;
      const uint64_t limit = size + room;  // the furthest this file can reach
      const uint64_t fit = at + want <= limit ? want : (limit > at ? limit - at : 0);
      if (fit == 0 && want > 0) {
        err = EFS_ENOSPC;
      } else if (fit > 0) {
        // Only a write that stores something moves the end of the file (end <= limit, inside capacity).
        const uint64_t end = at + fit;
        if (size < end) node->data.resize(static_cast<size_t>(end), 0);
        std::memcpy(node->data.data() + at, &req[12], static_cast<size_t>(fit));
        node->mtime = Now();
        written = static_cast<uint32_t>(fit);
      }
    }
    auto r = Rsp(20);
    PutLe32(&r[4], fd);
    PutLe32(&r[8], offset);
    PutLe32(&r[12], written);
    PutLe32(&r[16], static_cast<uint32_t>(err));
    Send(r);
  }

  void SendErr(int32_t err) {
    auto r = Rsp(8);
    PutLe32(&r[4], static_cast<uint32_t>(err));
    Send(r);
  }

  void Unlink() {
    std::string path;
    int32_t err = 0;
    if (!Path(4, path, err, false)) return;
    if (!err) {
      EfsNode* n = Node(path);
      if (!n)
        err = EFS_ENOENT;
      else if (n->isDir)
        err = EFS_EISDIR;
      else if (IsOpen(path))
        err = EFS_ETXTBSY;
      else
        m.efs.nodes.erase(path);
    }
    SendErr(err);
  }

  void Mkdir() {
    if (req.size() < 6) return (void)BadLen();
    const uint16_t mode = GetLe16(&req[4]);
    std::string path;
    int32_t err = 0;
    if (!Path(6, path, err)) return;
    if (!err) {
      EfsNode* parent = Node(Parent(path));
      if (Node(path))
        err = EFS_EEXIST;
      else if (!parent)
        err = EFS_ENOENT;
      else if (!parent->isDir)
        err = EFS_ENOTDIR;
      else if (Fault(FaultKind::EfsNoSpace) || NoRoomForEntry())
        err = EFS_ENOSPC;
      else
        m.efs.nodes[path] = EfsNode{true, {}, S_IFDIR_ | (mode & 0777u), Now(), Now(), Now()};
    }
    SendErr(err);
  }

  void Rmdir() {
    std::string path;
    int32_t err = 0;
    if (!Path(4, path, err)) return;
    if (!err) {
      EfsNode* n = Node(path);
      if (!n)
        err = EFS_ENOENT;
      else if (!n->isDir)
        err = EFS_ENOTDIR;
      else if (path == "/")
        err = EFS_EPERM;
      else {
        bool empty = true;
        for (const auto& [p, node] : m.efs.nodes)
          if (IsBelow(p, path)) empty = false;
        if (!empty)
          err = EFS_ENOTEMPTY;
        else
          m.efs.nodes.erase(path);
      }
    }
    SendErr(err);
  }

  void OpenDir() {
    std::string path;
    int32_t err = 0;
    if (!Path(4, path, err)) return;
    uint32_t handle = 0;
    if (!err) {
      EfsNode* n = Node(path);
      if (!n)
        err = EFS_ENOENT;
      else if (!n->isDir)
        err = EFS_ENOTDIR;
      else if (m.efs.openDirs.size() >= kMaxOpenDirs)
        err = EFS_EMFILE;  // a host that never closes its listings runs out of handles, as on the phone
      else {
        EfsState::OpenDir d{path, {}};
        for (const auto& [p, node] : m.efs.nodes)
          if (IsBelow(p, path) && Parent(p) == path) d.entries.push_back(BaseName(p));
        handle = static_cast<uint32_t>(m.efs.nextDirHandle++);
        m.efs.openDirs[static_cast<int32_t>(handle)] = std::move(d);
      }
    }
    auto r = Rsp(12);
    PutLe32(&r[4], handle);
    PutLe32(&r[8], static_cast<uint32_t>(err));
    Send(r);
  }

  void ReadDir() {
    uint32_t handle = 0, seq = 0;
    if (!Field(4, handle) || !Field(8, seq)) return;
    auto it = m.efs.openDirs.find(static_cast<int32_t>(handle));
    auto r = Rsp(41);
    PutLe32(&r[4], handle);
    PutLe32(&r[8], seq);
    if (it == m.efs.openDirs.end()) {
      rsp.Error(req[0], "EFS2 readdir of a handle that is not open");
      PutLe32(&r[12], EFS_EBADF);
      return Send(r);
    }
    // Sequence number k names the k-th entry (from 1) that is still there, so a repeated request gets
    // the same answer and an entry removed since the open does not end the listing early. Past the last
    // entry the answer carries an empty name.
    uint32_t k = 0;
    for (const std::string& name : it->second.entries) {
      const EfsNode* n = Node(it->second.path == "/" ? name : it->second.path + "/" + name);
      if (!n || ++k != seq) continue;
      PutLe32(&r[16], n->isDir ? 1 : 0);
      PutLe32(&r[20], n->mode);
      PutLe32(&r[24], static_cast<uint32_t>(n->data.size()));
      PutLe32(&r[28], n->atime);
      PutLe32(&r[32], n->mtime);
      PutLe32(&r[36], n->ctime);
      r.resize(40);
      r.insert(r.end(), name.begin(), name.end());
      r.push_back(0);
      break;
    }
    if (k < seq && Fault(FaultKind::EfsEndlessDir)) {
      // Past the last entry: one more file instead of the empty name that ends the listing.
      const std::string name = "endless" + std::to_string(seq);
      r.resize(40);
      r.insert(r.end(), name.begin(), name.end());
      r.push_back(0);
    }
    Send(r);
  }

  void CloseDir() {
    uint32_t handle = 0;
    if (!Field(4, handle)) return;
    int32_t err = EFS_ENOERR;
    if (m.efs.openDirs.erase(static_cast<int32_t>(handle)) == 0) {
      err = EFS_EBADF;
      rsp.Error(req[0], "EFS2 closedir of a handle that is not open");
    }
    SendErr(err);
  }

  void Stat() {
    std::string path;
    int32_t err = 0;
    if (!Path(4, path, err)) return;
    auto r = Rsp(32);
    const EfsNode* n = err ? nullptr : Node(path);
    if (!err && !n) err = EFS_ENOENT;
    PutLe32(&r[4], static_cast<uint32_t>(err));
    if (n) {
      PutLe32(&r[8], n->mode);
      PutLe32(&r[12], static_cast<uint32_t>(n->data.size()));
      PutLe32(&r[16], 1);
      PutLe32(&r[20], n->atime);
      PutLe32(&r[24], n->mtime);
      PutLe32(&r[28], n->ctime);
    }
    Send(r);
  }

  // Removes a whole tree: the directory's contents and the directory itself (a file path removes the
  // file).
  void RmFiles() {
    std::string path;
    int32_t err = 0;
    if (!Path(4, path, err)) return;
    if (!err) {
      EfsNode* n = Node(path);
      if (!n)
        err = EFS_ENOENT;
      else {
        // A file still open stays, and so does every directory on its way: the tree never holds an entry
        // whose parent is gone. The phone then says the tree is busy.
        std::vector<std::string> open;
        for (const auto& [fd, f] : m.efs.openFiles)
          if (f.path == path || IsBelow(f.path, path)) open.push_back(f.path);
        auto keep = [&](const std::string& p) {
          return std::any_of(open.begin(), open.end(),
                             [&](const std::string& o) { return o == p || IsBelow(o, p); });
        };
        for (auto it = m.efs.nodes.begin(); it != m.efs.nodes.end();) {
          if (IsBelow(it->first, path) && !keep(it->first))
            it = m.efs.nodes.erase(it);
          else
            ++it;
        }
        if (!open.empty())
          err = EFS_ETXTBSY;
        else if (path != "/")
          m.efs.nodes.erase(path);
      }
    }
    SendErr(err);
  }

  void Probe() {
    if (!m.efs.writeProbe) {
      // Software without the probe refuses it like any command it does not know; that is no mistake of
      // the host's, so nothing is recorded.
      std::vector<uint8_t> r{DIAG_BAD_CMD_F};
      r.insert(r.end(), req.begin(), req.end());
      return Send(r);
    }
    auto r = Rsp(8);
    PutLe32(&r[4], 0);
    Send(r);
  }

  CPhoneModel& m;
  std::span<const uint8_t> req;
  IResponder& rsp;
};

}  // namespace

std::string EfsCanonicalPath(const std::string& path) {
  // Byte for byte, as the phone's file system takes it: a leading "/" or a line feed is part of the name.
  // Only a directory path may end in one "/".
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

bool HandleEfsRequest(CPhoneModel& model, std::span<const uint8_t> req, IResponder& rsp) {
  return CEfsRequest(model, req, rsp).Run();
}

}  // namespace qx::emu
