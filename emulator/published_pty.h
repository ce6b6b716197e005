// A pseudo-terminal published in the device folder as COM<n>, with its friendly-name file beside it,
// the way a USB serial port of a phone (or the relay board) shows up for the plug-in's port lister.
#pragma once

#include <string>

namespace qx::emu {

struct CPublishedPty {
  int master = -1;
  int hold = -1;
  std::string link;

  // Creates the pseudo-terminal and publishes it as <dir>/COM<com> named "<friendly> (COM<com>)".
  bool Open(const std::string& dir, int com, const std::string& friendly, std::string* err);
  // Points the published name at nothing, so that opening it fails while the port stays up; Close
  // removes it as usual.
  void Block();
  // Unpublishes and closes; nothing when not open.
  void Close();
  bool IsOpen() const { return master >= 0; }
};

}  // namespace qx::emu
