// qxflash runs with the scripted plug-in, each test in a folder of its own: a small container, the
// results file and the results database there; the plug-in's phones come from the environment.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "tests/host/test_container.h"

namespace qxtest {

class FakeStationTest : public ::testing::Test {
 protected:
  // folder: the name of the test's folder; args: options every run of the fixture adds; logCalls: the
  // plug-in writes each call it takes to m_calls.
  FakeStationTest(const char* folder, std::vector<std::string> args, bool logCalls)
      : m_tmp(folder), m_fixedArgs(std::move(args)), m_logCalls(logCalls) {}

  void SetUp() override {
    m_dir = m_tmp.Path().string();
    m_dz = m_dir + "/firmware.dz";
    ASSERT_TRUE(WriteSmallContainer(m_dz));
    m_calls = m_dir + "/calls.txt";
    m_results = m_dir + "/results.jsonl";
    m_db = m_dir + "/results.sqlite";
  }

  std::vector<std::string> Env(const std::string& phones, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {"FAKE_QX_PHONES=" + phones, "QXFLASH_LOG_VIEWER="};
    if (m_logCalls) env.push_back("FAKE_QX_LOG=" + m_calls);
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  std::vector<std::string> Args(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"--plugin",  FAKE_PLUGIN, "--dz",         m_dz,
                                     "--results", m_results,   "--results-db", m_db};
    args.insert(args.end(), m_fixedArgs.begin(), m_fixedArgs.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir m_tmp;
  std::string m_dir;
  std::string m_dz;
  std::string m_calls;
  std::string m_results;
  std::string m_db;

 private:
  std::vector<std::string> m_fixedArgs;
  bool m_logCalls;
};

}  // namespace qxtest
