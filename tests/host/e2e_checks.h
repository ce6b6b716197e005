// What the end-to-end tests share beside the harness: the account of a station run that a failed check
// prints, and the work folder kept for a failed test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/host/e2e_harness.h"

namespace qxtest {

// Both programs' exit and output, and where the run's files are.
inline std::string Brief(const StationRun& run) {
  return "host exit " + std::to_string(run.host.exitCode) + (run.host.timedOut ? " (killed)" : "") +
         ", emulator exit " + std::to_string(run.phones.exitCode) + "\nhost stderr:\n" + run.host.err +
         "\nemulator:\n" + run.phones.out + run.phones.err + "\nwork folder " + run.workDir;
}

// Removes the run's work folder when the test passed; a failed test keeps it to be looked at.
struct KeepOnFailure {
  const StationRun& run;
  ~KeepOnFailure() {
    if (!::testing::Test::HasFailure()) RemoveWorkDir(run);
  }
};

}  // namespace qxtest
