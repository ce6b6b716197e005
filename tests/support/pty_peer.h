// The phone side of one port on a real pseudo-terminal: the master side, whose slave is published as
// <dir>/COM<n>, with a thread that answers the frames the port sends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace qxtest {

class PtyPeer {
 public:
  PtyPeer(const std::filesystem::path& dir, int nCom, const std::string& friendlyName = "");
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;
  // The phone went away: the port's reads fail with EIO from now on.
  void Hangup();
  void Send(const Bytes& b);
  // Reads whatever arrives until pred(all bytes so far) holds or about 10 s passed.
  Bytes ReadUntil(const std::function<bool(const Bytes&)>& pred);
  Bytes ReadN(size_t n) {
    return ReadUntil([n](const Bytes& b) { return b.size() >= n; });
  }

  // Answers every frame the port sends: respond(payload without FCS, index) gives the bytes to write back
  // (empty: stay silent; the peer may call Hangup inside). Every byte received is kept in Received().
  void Serve(std::function<Bytes(const Bytes&, int)> respond);
  void Stop();
  Bytes Received();
  int Frames() const { return m_frames; }
  int Fd() const { return m_fd; }

 private:
  void Loop();

  std::atomic<int> m_fd{-1};
  std::string m_slave;
  std::filesystem::path m_link;
  std::function<Bytes(const Bytes&, int)> m_respond;
  std::atomic<bool> m_run{false};
  std::atomic<int> m_frames{0};
  std::thread m_thread;
  std::mutex m_lock;
  Bytes m_rx;
};

}  // namespace qxtest
