#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/st_log_file.h"
#include "platform/settings.h"
#include "support/files.h"
#include "support/pattern.h"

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
  EXPECT_TRUE(qxtest::Pattern(R"(^\[\d\d:\d\d:\d\d:\d\d\d\]  : )").Search(l[0]));
  EXPECT_NE(l[0].find("  : ============================================="), std::string::npos);
  EXPECT_NE(l[1].find("Log is started on "), std::string::npos);
  EXPECT_EQ(l[2].rfind("executable: ", 0), 0u);
  EXPECT_NE(l[2].find("(ProcID: 0x"), std::string::npos);
  EXPECT_EQ(l[3].rfind("compile time : ", 0), 0u);
  EXPECT_NE(l[4].find("  : Version : "), std::string::npos);
  EXPECT_TRUE(qxtest::Pattern(R"(^\[\d\d:\d\d:\d\d:\d\d\d\]  : \[COM41\] Port Open Fail\r$)").Search(l[5]));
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
  const qxtest::Pattern whole(R"(^\[\d\d:\d\d:\d\d:\d\d\d\]  : \[COM4\d\] line \d+ of thread \d\r$)");
  for (std::string s; std::getline(lines, s);)
    if (s.find(" line ") != std::string::npos) {
      EXPECT_TRUE(whole.Match(s)) << s;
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

// Opening a full log rotates it, but only a plain file is renamed or removed: a link is written through
// and a special file stays what it is (a log pointed at /dev/null once deleted it). Checked with a link and
// a socket node in a temporary folder, never on a real device.
TEST(LogFile, OnlyAPlainFileIsRotated) {
  qxtest::TempDir dir("qxlogopen");
  setenv("QXFLASH_LOG_FILE", (dir / "fallback_log.txt").c_str(), 1);
  const std::string full(2048, 'x');
  // Rotation keeps one earlier file, or (keep 0) removes the full one.
  for (const char* keep : {"1", "0"}) {
    SCOPED_TRACE(std::string("log_keep ") + keep);
    qx::GetSettings().Reload();
    qx::GetSettings().Set("log_max_kib", "1");
    qx::GetSettings().Set("log_keep", keep);
    const std::string base = dir / keep;
    const std::string plain = base + "plain_log.txt";
    const std::string target = base + "target.txt";
    const std::string link = base + "link_log.txt";
    const std::string node = base + "socket_log.txt";
    std::ofstream(plain) << full;
    std::ofstream(target) << full;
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
    EXPECT_EQ(ReadFile(plain + ".1"), keep[0] == '1' ? full : "") << "the full plain log was rotated";
    EXPECT_EQ(ReadFile(plain).find(full), std::string::npos) << "and a fresh one begun";
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the link is still there";
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "and still a link";
    EXPECT_FALSE(std::filesystem::exists(link + ".1"));
    EXPECT_EQ(ReadFile(target).rfind(full, 0), 0u) << "what the link points to keeps its bytes";
    ASSERT_EQ(lstat(node.c_str(), &st), 0) << "the special file is still there";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(node + ".1"));
    close(sock);
  }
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
  // One header of this process (the file keeps earlier runs' headers).
  char pid[32];
  std::snprintf(pid, sizeof pid, "(ProcID: 0x%08x)", static_cast<unsigned>(getpid()));
  EXPECT_NE(text.find(pid), std::string::npos);
  EXPECT_EQ(text.find(pid), text.rfind(pid));
}

// A restart keeps the run before (the evidence of a failed phone), and a full log is rotated by size
// into NAME.1 ... NAME.<log_keep>, the oldest dropped: no line of a kept file is lost, none truncated.
TEST(LogFile, KeepsEarlierRunsAndRotatesBySizeAndCount) {
  const std::string path = TempPath("rot_log.txt");
  const auto gone = [&] {
    for (const std::string& p : {path, path + ".1", path + ".2", path + ".3"}) std::remove(p.c_str());
  };
  gone();
  qx::GetSettings().Set("log_max_kib", "1");
  qx::GetSettings().Set("log_keep", "2");
  {
    CSTLogFile log;
    log.Open(path.c_str());
    Trace(&log, "first run");
  }
  {
    CSTLogFile log;
    log.Open(path.c_str());
    Trace(&log, "second run");
  }
  const std::string both = ReadFile(path);
  EXPECT_NE(both.find("first run"), std::string::npos) << "a restart wiped the earlier run";
  EXPECT_NE(both.find("second run"), std::string::npos);

  {
    CSTLogFile log;
    log.Open(path.c_str());
    for (int i = 0; i < 60; ++i) Trace(&log, "line %03d %s", i, std::string(60, 'z').c_str());
  }
  const std::string all = ReadFile(path + ".2") + ReadFile(path + ".1") + ReadFile(path);
  EXPECT_FALSE(std::filesystem::exists(path + ".3")) << "only log_keep rotated files stay";
  for (const std::string& p : {path, path + ".1", path + ".2"})
    EXPECT_LE(std::filesystem::file_size(p), 1024u + 200u) << p;
  // The newest lines are all there, in order, across the files.
  size_t at = 0;
  for (int i = 45; i < 60; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %03d", i);
    const size_t next = all.find(line, at);
    ASSERT_NE(next, std::string::npos) << line;
    at = next;
  }
  EXPECT_NE(ReadFile(path).find("Log finished"), std::string::npos);
  qx::GetSettings().Reload();
  gone();
}

// Two stations from one install: the second takes its own file instead of writing into (or, before,
// wiping) the first's; once the first is closed its name is free again.
TEST(LogFile, SecondProcessOfTheSameInstallKeepsItsOwnLog) {
  const std::string path = TempPath("two_log.txt");
  const std::string second = TempPath("two_log-2.txt");
  std::remove(path.c_str());
  std::remove(second.c_str());
  {
    CSTLogFile a;
    a.Open(path.c_str());
    Trace(&a, "station A");
    CSTLogFile b;  // a lock on its own open file, as another process would hold
    b.Open(path.c_str());
    EXPECT_EQ(b.Path(), second);
    Trace(&b, "station B");
    Trace(&a, "station A again");
  }
  const std::string a = ReadFile(path);
  const std::string b = ReadFile(second);
  EXPECT_NE(a.find("station A"), std::string::npos);
  EXPECT_NE(a.find("station A again"), std::string::npos);
  EXPECT_EQ(a.find("station B"), std::string::npos);
  EXPECT_NE(b.find("station B"), std::string::npos);
  EXPECT_EQ(b.find("station A"), std::string::npos);
  std::remove(path.c_str());
  std::remove(second.c_str());
}

// A log named /dev/null stays a device: appended to, never rotated, renamed or removed.
TEST(LogFile, ADeviceIsNeverRotated) {
  qx::GetSettings().Set("log_max_kib", "1");
  {
    CSTLogFile log;
    log.Open("/dev/null");
    ASSERT_EQ(log.Path(), "/dev/null");
    for (int i = 0; i < 40; ++i) Trace(&log, "%s", std::string(100, 'n').c_str());
  }
  qx::GetSettings().Reload();
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_FALSE(std::filesystem::exists("/dev/null.1"));
}

// The viewer: none unless configured; never a name from the current folder, never a shell or another
// interpreter (which would run the log as a script); an absolute program is started on the log.
TEST(LogViewer, OnlyAConfiguredProgramThatIsNoShell) {
  const std::filesystem::path dir = TempPath("viewer");
  std::filesystem::create_directories(dir);
  const std::string viewer = (dir / "view-log").string();
  const std::string marker = (dir / "viewed").string();
  std::ofstream(viewer) << "#!/bin/sh\necho \"$1\" > " << marker << "\n";
  std::filesystem::permissions(viewer, std::filesystem::perms::owner_all);
  std::ofstream(dir / "Tail") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "Tail", std::filesystem::perms::owner_all);
  std::ofstream(dir / "plain") << "text\n";
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);  // a "Tail" in the current folder must never run
  struct {
    const char* value;
    bool accepted;
    const char* why;
  } cases[] = {
      {"Tail", false, "a bare name is looked up beside the executable only"},
      {"./Tail", false, "relative"},
      {"/bin/sh", false, "a shell"},
      {"/usr/bin/env", false, "runs its argument"},
      {"/usr/bin/python3", false, "an interpreter"},
      {"/nonexistent/viewer", false, "missing"},
      {"plain", false, "not executable"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(!qx::LogViewerPath(c.value, &why).empty(), c.accepted) << c.value << ": " << c.why;
    if (!c.accepted) {
      EXPECT_FALSE(why.empty()) << c.value;
    }
  }
  std::string why;
  EXPECT_EQ(qx::LogViewerPath(viewer, &why), viewer);
  EXPECT_EQ(qx::LogViewerPath((dir / "plain").string(), &why), "");

  const std::string logPath = (dir / "v_log.txt").string();
  qx::GetSettings().Set("log_viewer", viewer);
  {
    CSTLogFile log;
    log.Open(logPath.c_str());
  }
  std::filesystem::current_path(cwd);
  qx::GetSettings().Reload();
  // The viewer runs in the background: wait for its mark (bounded).
  for (int i = 0; i < 500 && ReadFile(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(marker), logPath + "\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
