// Runs the qxdz tool (its path in QXDZ_PATH) with arguments and collects its exit status and output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct ToolRun {
  int rc = -1;
  std::string out;
};

inline ToolRun Qxdz(const std::string& args) {
  ToolRun r;
  FILE* p = popen((std::string(QXDZ_PATH) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
