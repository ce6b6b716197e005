// Runs the qxdz tool (its path in QXDZ_PATH) with arguments and collects its exit status and output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct ToolRun {
  int rc = -1;
  std::string out;
};

// prefix: a command the tool runs under (such as a time limit).
inline ToolRun Qxdz(const std::string& args, const std::string& prefix = "") {
  ToolRun r;
  FILE* p = popen((prefix + QXDZ_PATH + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
