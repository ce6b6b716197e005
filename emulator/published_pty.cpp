#include "emulator/published_pty.h"

#include <cstdio>
#include <filesystem>

#include "platform/poll_set.h"
#include "platform/process.h"
#include "platform/serial_port.h"

namespace fs = std::filesystem;

namespace qx::emu {

bool CPublishedPty::Open(const std::string& dir, int com, const std::string& friendly, std::string* err) {
  std::string slave;
  master = PtyOpenMaster(&slave);
  if (master < 0) {
    if (err) *err = "cannot create a pseudo-terminal";
    return false;
  }
  hold = TtyHoldOpen(slave);
  if (hold < 0) {
    // Without it the master would report a hang-up whenever no port is open, and the phone would spin.
    if (err) *err = "cannot hold " + slave + " open";
    Close();
    return false;
  }
  link = dir + "/COM" + std::to_string(com);
  std::error_code ec;
  fs::create_directories(dir, ec);
  {
    // The name file first: a port lister that sees the link finds its name.
    const std::string tmpName = link + ".name.tmp";
    FILE* f = std::fopen(tmpName.c_str(), "w");
    if (!f) {
      if (err) *err = "cannot write " + link + ".name";
      Close();
      return false;
    }
    std::fprintf(f, "%s (COM%d)\n", friendly.c_str(), com);
    std::fclose(f);
    fs::rename(tmpName, link + ".name", ec);
  }
  const std::string tmp = link + ".tmp";
  fs::remove(tmp, ec);
  // The link names the terminal through this process's descriptor, not as /dev/pts/<n>: a link left
  // behind by an emulator that was killed then leads nowhere, instead of to the next pseudo-terminal that
  // gets the same number (another station's phone, which a host would open and talk to).
  const std::string target = "/proc/" + std::to_string(CurrentProcessId()) + "/fd/" + std::to_string(hold);
  fs::create_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) {
    if (err) *err = "cannot publish " + link + ": " + ec.message();
    Close();
    return false;
  }
  return true;
}

void CPublishedPty::Block() {
  if (link.empty()) return;
  std::error_code ec;
  const std::string tmp = link + ".tmp";
  fs::remove(tmp, ec);
  fs::create_symlink(link + ".gone", tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
}

void CPublishedPty::Close() {
  std::error_code ec;
  // With an empty link the second remove would aim at a file called ".name" in the working
  // directory.
  if (!link.empty()) {
    fs::remove(link, ec);
    fs::remove(link + ".name", ec);
  }
  FdClose(hold);
  SerialClose(master);
  master = hold = -1;
  link.clear();
}

}  // namespace qx::emu
