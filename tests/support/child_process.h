// Runs a program as a child process with its output captured, for tests that drive a real executable.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qxtest {

struct ChildResult {
  int exitCode = -1;  // -1: did not end normally (signal, or killed after the time limit)
  bool timedOut = false;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts program with args; env entries ("NAME=value") are added to this process's environment,
  // replacing a variable of the same name.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  ~ChildProcess();

  // Reads output until standard output holds text; false when the child ended or limitMs passed first.
  bool WaitForOutput(const std::string& text, int limitMs);
  // The same for standard error.
  bool WaitForError(const std::string& text, int limitMs);
  // Reads what the child wrote so far without waiting, so that a chatty child never blocks on a full pipe.
  void Drain() {
    while (ReadSome(0) && HasPending()) {
    }
  }
  // What was read so far.
  const std::string& Out() const { return m_result.out; }
  const std::string& Err() const { return m_result.err; }
  void Signal(int signal);
  pid_t Pid() const { return m_pid; }
  // Reads what the child wrote so far, waiting at most waitMs; false once it closed both pipes.
  bool Poll(int waitMs) { return ReadSome(waitMs); }
  // Reads the rest of the output and waits for the exit; kills the child after limitMs.
  ChildResult Finish(int limitMs);

 private:
  bool WaitFor(const std::string& stream, const std::string& text, int limitMs);
  // Reads what is available within waitMs; false once both pipes are closed.
  bool ReadSome(int waitMs);
  bool HasPending() const;

  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  ChildResult m_result;
};

// How long a test waits for output of the station's programs: generous, as the children may run under a
// sanitizer on a loaded machine.
constexpr int kOutputLimitMs = 60000;

// Runs program to its end (bounded) and returns what it did.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int limitMs = 120000);

}  // namespace qxtest
