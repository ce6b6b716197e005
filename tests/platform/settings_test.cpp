/*
 * Checks how settings are resolved from a config file, QXFLASH_ environment variables and built-in
 * defaults. The fixture gives each test a config file and clears variables that would override it;
 * a test then writes the file, sets variables and constructs Settings, in that order. An
 * environment value wins over the file, and a malformed value yields the default for most
 * settings. Malformed input is collected in Problems(), which Check() prints to standard error
 * without showing secrets.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Each test writes its own config file and points QXFLASH_CONFIG at it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp overwrites the X characters with the unique name, so this has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/qxsettingsXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    m_path = name;
    setenv("QXFLASH_CONFIG", m_path.c_str(), 1);
    // Variables inherited from the shell would win over the file the test writes, so they are
    // removed first.
    for (const char* v : {"QXFLASH_TIME_SCALE", "QXFLASH_SECURITY_CODE", "QXFLASH_BOX_NETWORK",
                          "QXFLASH_DEVICE_DIR", "QXFLASH_SPC_CODE"})
      unsetenv(v);
  }
  void TearDown() override {
    std::remove(m_path.c_str());
    // The variable must not keep naming the deleted file: a named config that is missing counts as
    // a problem.
    setenv("QXFLASH_CONFIG", "/dev/null", 1);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // test constructs its Settings.
  void Write(const std::string& text) { std::ofstream(m_path) << text; }
  std::string m_path;
};

TEST_F(SettingsTest, DefaultsWhenNothingIsSet) {
  qx::Settings s;
  EXPECT_EQ(s.BoxNetwork(), "127.0.0");
  EXPECT_EQ(s.DeviceDir(), "/dev/qxflash");
  EXPECT_DOUBLE_EQ(s.TimeScale(), 1.0);
  EXPECT_EQ(s.DzPassPhrase(), "kOalAsTeW");
  EXPECT_EQ(s.SpcCode().size(), 6u);
  const std::array<uint8_t, 8> code{0x3C, 0x91, 0x5E, 0x07, 0xA2, 0xD4, 0x68, 0x1F};
  EXPECT_EQ(s.SecurityCode(), code);
  EXPECT_EQ(s.LogViewer(), "") << "no viewer unless one is configured";
  EXPECT_EQ(s.PortMap(), "/etc/qxflash/port-map");
  EXPECT_TRUE(s.Problems().empty());
}

TEST_F(SettingsTest, FileValuesAndEnvironmentOverride) {
  Write(
      "# station settings\n"
      "device_dir = /tmp/devs   # trailing comment\n"
      "time_scale=0.5\n"
      "security_code = 01 02 03 04 05 06 07 08\n"
      "custom_value = abc\n");
  // The file says 0.5 and the environment 0.01; the environment has to win.
  setenv("QXFLASH_TIME_SCALE", "0.01", 1);
  qx::Settings s;
  EXPECT_EQ(s.ConfigPath(), m_path);
  EXPECT_EQ(s.DeviceDir(), "/tmp/devs");
  EXPECT_DOUBLE_EQ(s.TimeScale(), 0.01);
  const std::array<uint8_t, 8> code{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(s.SecurityCode(), code);
  // An unknown name in the file is no error: it stays readable through Get, whose second argument
  // is returned only when the name is absent.
  EXPECT_EQ(s.Get("custom_value", "x"), "abc");
  EXPECT_EQ(s.Get("missing_value", "x"), "x");
  unsetenv("QXFLASH_TIME_SCALE");
}

// A malformed value falls back to the default and is reported, without the value itself when it is a
// secret.
TEST_F(SettingsTest, MalformedValuesFallBackAndAreReported) {
  struct Case {
    const char* line;
    const char* secretText;  // must not appear in any problem text
  } cases[] = {
      {"security_code = 0102zz0405060708", "0102zz"},
      {"spc_code = 1234567", "1234567"},
      {"box_network = 192.168.1.7", nullptr},
      {"box_network = 10.0", nullptr},
      {"time_scale = -3", nullptr},
      {"time_scale = fast", nullptr},
      {"time_scale = nan", nullptr},
      {"time_scale = 1e-300", nullptr},  // the 40 s wait would never end
      {"time_scale = inf", nullptr},
      {"dz_pass_phrase = kOalAsTeW1", "kOalAsTeW1"},
      {"dz_pass_phrase = kOal sTeW", "kOal sTeW"},
      {"min_protocol_timeout_ms = 12abc", nullptr},
      {"just words", nullptr},
  };
  // One body serves every row: the malformed setting must show its default and the other settings
  // must be untouched by it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Write(std::string(c.line) + "\n");
    qx::Settings s;
    EXPECT_EQ(s.BoxNetwork(), "127.0.0");
    EXPECT_DOUBLE_EQ(s.TimeScale(), 1.0);
    EXPECT_EQ(s.MinProtocolTimeoutMs(), 500u);
    EXPECT_EQ(s.SecurityCode()[0], 0x3C);
    EXPECT_EQ(s.SpcCode().size(), 6u);
    (void)s.DzPassPhrase();  // a malformed one is reported, and kept (see DzPassPhrase)
    ASSERT_FALSE(s.Problems().empty());
    // Rows without a secret carry null here, and their problem text may quote the value.
    if (c.secretText) {
      for (const auto& p : s.Problems()) EXPECT_EQ(p.find(c.secretText), std::string::npos) << p;
    }
  }
}

// A program checks its settings at start: every problem reaches standard error then, once, also for a
// value the run would never read.
TEST_F(SettingsTest, CheckReportsEveryProblemOnceWithoutSecrets) {
  Write(
      "security_code = 0102zz0405060708\n"
      "spc_code = 1234567\n"
      "time_scale = fast\n"
      "just words\n");
  qx::Settings s;
  // Capturing starts before the first Check and spans both calls, so a problem printed again by
  // the second call is found as a duplicate below.
  testing::internal::CaptureStderr();
  s.Check();
  s.Check();
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* text :
       {"security_code must be", "spc_code must be", "time_scale must be", "expected 'name = value'"}) {
    const size_t at = err.find(text);
    EXPECT_NE(at, std::string::npos) << text << " in: " << err;
    // If the text was not found, at is npos and at + 1 wraps to 0; the search then fails again, so
    // a missing text is reported once and not also as a duplicate.
    EXPECT_EQ(err.find(text, at + 1), std::string::npos) << text << " twice in: " << err;
  }
  EXPECT_EQ(err.find("0102zz"), std::string::npos) << err;
  EXPECT_EQ(err.find("1234567"), std::string::npos) << err;
  // One problem for each of the four lines; the second Check has added none.
  EXPECT_EQ(s.Problems().size(), 4u);
}

TEST_F(SettingsTest, EnvironmentNames) {
  EXPECT_EQ(qx::SettingEnvName("time_scale"), "QXFLASH_TIME_SCALE");
  EXPECT_EQ(qx::SettingEnvName("box_network"), "QXFLASH_BOX_NETWORK");
}

TEST_F(SettingsTest, MissingNamedConfigOrAFolderIsAProblem) {
  // The first path does not exist; the second exists but is a folder, which has to be refused as
  // well.
  for (const char* path : {"/nonexistent/qxflash.conf", "/tmp"}) {
    SCOPED_TRACE(path);
    setenv("QXFLASH_CONFIG", path, 1);
    setenv("QXFLASH_DEVICE_DIR", "/tmp/qxdev-env", 1);
    qx::Settings s;
    ASSERT_EQ(s.Problems().size(), 1u);
    EXPECT_NE(s.Problems()[0].find(path), std::string::npos) << s.Problems()[0];
    EXPECT_EQ(s.DeviceDir(), "/tmp/qxdev-env") << "the environment still counts";
    unsetenv("QXFLASH_DEVICE_DIR");
  }
}

}  // namespace

// The fast re-attach switch takes the usual spellings from the file or the environment; anything else is
// reported and leaves it off.
TEST_F(SettingsTest, FastReattachSwitchAndSettleTime) {
  // One row gives both sources and the expected outcome. In the row with "fast_reattach = 1" and
  // environment "0" the switch ends up off, since the environment wins, and that is no problem.
  struct Case {
    const char* file;
    const char* env;  // QXFLASH_FAST_REATTACH, or null
    bool on;
    uint32_t settleMs;
    bool problem;
  } cases[] = {
      {"", nullptr, false, 2000, false},
      {"fast_reattach = on\nfast_reattach_settle_ms = 500\n", nullptr, true, 500, false},
      {"fast_reattach = 1\n", "0", false, 2000, false},
      {"", "1", true, 2000, false},
      {"fast_reattach = sometimes\n", nullptr, false, 2000, true},
      {"fast_reattach_settle_ms = 2s\n", nullptr, false, 2000, true},
      {"fast_reattach_settle_ms = -1\n", nullptr, false, 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " env " + (c.env ? c.env : "-"));
    Write(c.file);
    if (c.env)
      setenv("QXFLASH_FAST_REATTACH", c.env, 1);
    else
      unsetenv("QXFLASH_FAST_REATTACH");
    qx::Settings s;
    EXPECT_EQ(s.FastReattach(), c.on);
    EXPECT_EQ(s.FastReattachSettleMs(), c.settleMs);
    // Checked after both getters have run, so a problem noted while a value is read counts too.
    EXPECT_EQ(!s.Problems().empty(), c.problem);
  }
  // SetUp does not clear this variable. The last row already leaves it unset; this line keeps it
  // from leaking into other tests should the rows change.
  unsetenv("QXFLASH_FAST_REATTACH");
}
