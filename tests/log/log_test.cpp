#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/st_log_file.h"
#include "platform/settings.h"
#include "support/files.h"

namespace {

using qxtest::ReadFile;

std::string TempPath(const char* name) { return "/tmp/qxlogtest_" + std::to_string(getpid()) + "_" + name; }

TEST(LogFileName, OnlyTheLastDotOfTheFileNameCounts) {
  struct {
    const char* exe;
    const char* log;
  } cases[] = {
      {"/opt/tool/dl.exe", "/opt/tool/dl_log.txt"},     {"/opt/a.b/host.exe", "/opt/a.b/host_log.txt"},
      {"/opt/a.b/qxflash", "/opt/a.b/qxflash_log.txt"},  // no extension: appended
      {"/usr/bin/x.tar.gz", "/usr/bin/x.tar_log.txt"},  {"qxflash", "qxflash_log.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFileNameFor(c.exe), c.log) << c.exe;
}

// Header, line format, the oversize rule and "Log finished", on an instance of our own.
TEST(LogFile, HeaderLinesAndClose) {
  const std::string path = TempPath("a_log.txt");
  {
    CSTLogFile log;
    log.Open(path.c_str());
    ASSERT_TRUE(log.IsOpen());
    Trace(&log, "[COM%d] Port Open Fail", 41);
    std::string big(1100, 'x');
    Trace(&log, "%s", big.c_str());                 // 1024 characters or more: dropped
    log.WriteLine(std::string(1010, 'y').c_str());  // fits as text, not with its time stamp: dropped
    log.Close();
    EXPECT_FALSE(log.IsOpen());
  }
  const std::string text = ReadFile(path);
  std::istringstream lines(text);
  std::vector<std::string> l;
  for (std::string s; std::getline(lines, s);) l.push_back(s);
  ASSERT_EQ(l.size(), 7u) << text;
  const std::regex stamp(R"(^\[\d\d:\d\d:\d\d:\d\d\d\]  : )");
  EXPECT_TRUE(std::regex_search(l[0], stamp));
  EXPECT_NE(l[0].find("  : ============================================="), std::string::npos);
  EXPECT_NE(l[1].find("Log is started on "), std::string::npos);
  EXPECT_EQ(l[2].rfind("executable: ", 0), 0u);
  EXPECT_NE(l[2].find("(ProcID: 0x"), std::string::npos);
  EXPECT_EQ(l[3].rfind("compile time : ", 0), 0u);
  EXPECT_NE(l[4].find("  : Version : "), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(l[5], std::regex(R"(^\[\d\d:\d\d:\d\d:\d\d\d\]  : \[COM41\] Port Open Fail\r$)")));
  EXPECT_NE(l[6].find("  : Log finished\r"), std::string::npos);
  std::remove(path.c_str());
}

// Many threads log at once: no line is torn, none lost.
TEST(LogFile, ConcurrentLinesStayWhole) {
  const std::string path = TempPath("b_log.txt");
  CSTLogFile log;
  log.Open(path.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Trace(&log, "[COM%d] line %d of thread %d", 41 + t, i, t);
    });
  for (auto& th : threads) th.join();
  log.Close();
  std::istringstream lines(ReadFile(path));
  int count = 0;
  const std::regex whole(R"(^\[\d\d:\d\d:\d\d:\d\d\d\]  : \[COM4\d\] line \d+ of thread \d\r$)");
  for (std::string s; std::getline(lines, s);)
    if (s.find(" line ") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(s, whole)) << s;
      ++count;
    }
  EXPECT_EQ(count, 1600);
  std::remove(path.c_str());
}

// An unwritable location falls back to the log_file setting, then the current directory.
TEST(LogFile, FallsBackWhenTheDefaultCannotBeCreated) {
  const std::string fallback = TempPath("fallback_log.txt");
  setenv("QXFLASH_LOG_FILE", fallback.c_str(), 1);
  qx::GetSettings().Reload();
  {
    CSTLogFile log;
    log.Open("/nonexistent-dir/host_log.txt");
    ASSERT_TRUE(log.IsOpen());
    EXPECT_EQ(log.Path(), fallback);
    Trace(&log, "kept");
  }
  EXPECT_NE(ReadFile(fallback).find("  : kept\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(fallback).find("Log finished"), std::string::npos);
  unsetenv("QXFLASH_LOG_FILE");
  qx::GetSettings().Reload();
  std::remove(fallback.c_str());
}

// Opening a log starts it afresh by removing what stands at the path, but only a plain file or a link: a
// device or other special file stays (a log pointed at /dev/null once deleted it). Checked with a socket
// node in a temporary folder, never on a real device.
TEST(LogFile, OpenRemovesOnlyAPlainFileOrALink) {
  qxtest::TempDir dir("qxlogopen");
  setenv("QXFLASH_LOG_FILE", (dir / "fallback_log.txt").c_str(), 1);
  qx::GetSettings().Reload();
  const std::string plain = dir / "plain_log.txt";
  const std::string target = dir / "target.txt";
  const std::string link = dir / "link_log.txt";
  const std::string node = dir / "socket_log.txt";
  std::ofstream(plain) << "old run\n";
  std::ofstream(target) << "not a log\n";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(node.size(), sizeof addr.sun_path);
  std::copy(node.begin(), node.end(), addr.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const std::string& path : {plain, link, node}) {
    CSTLogFile log;
    log.Open(path.c_str());
    EXPECT_TRUE(log.IsOpen()) << path;
  }
  EXPECT_EQ(ReadFile(plain).find("old run"), std::string::npos) << "a plain file starts afresh";
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by the log itself";
  EXPECT_EQ(ReadFile(target), "not a log\n") << "what the link pointed to is untouched";
  ASSERT_EQ(lstat(node.c_str(), &st), 0) << "the special file is still there";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_NE(ReadFile(dir / "fallback_log.txt").find("Log is started"), std::string::npos)
      << "the log that cannot open there goes to the fallback";
  close(sock);
  unsetenv("QXFLASH_LOG_FILE");
  qx::GetSettings().Reload();
}

TEST(LogFile, HexDumpPadsTheLastGroupAndEndsWithARule) {
  const std::string path = TempPath("c_log.txt");
  {
    CSTLogFile log;
    log.Open(path.c_str());
    std::vector<uint8_t> bytes(18);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x70 + i);
    HexDump(&log, bytes.data(), bytes.size());
  }
  const std::string text = ReadFile(path);
  const std::string expected =
      "    70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F\r\n"
      "    80 81 00 00 00 00 00 00 00 00 00 00 00 00 00 00\r\n" +
      std::string(47, '=') + "\r\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  std::remove(path.c_str());
}

TEST(LogFile, ProcessLogIsCreatedOnceUnderARace) {
  std::vector<CSTLogFile*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = GetLogFile(); });
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(seen[0]->IsOpen());
  const std::string text = ReadFile(seen[0]->Path());
  // One header only.
  EXPECT_EQ(text.find("Log is started"), text.rfind("Log is started"));
}

}  // namespace
