// Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4, messages ended by NUL):
// opens a page, evaluates script in it and takes screenshots, with no WebSocket or outside tool.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace qxtest {

class HeadlessBrowser {
 public:
  HeadlessBrowser() = default;
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Starts the browser with a fresh profile in profileDir.
  [[nodiscard]] bool Start(const std::string& chromium, const std::string& profileDir, std::string& error);
  // Opens url in a new tab and attaches to it.
  [[nodiscard]] bool Open(const std::string& url, std::string& error);
  // The value of a script expression (returned by value); null on failure, with error set.
  nlohmann::json Evaluate(const std::string& expression, std::string& error);
  // Polls the expression until it is true or limitMs passed; between polls, idle() runs (draining the
  // station's output, say).
  bool WaitUntil(const std::string& expression, int limitMs, const std::function<void()>& idle = nullptr);
  // The page's viewport in CSS pixels (a window of that size).
  [[nodiscard]] bool SetViewport(int width, int height, std::string& error);
  [[nodiscard]] bool Screenshot(const std::string& path, std::string& error);
  void Close();

 private:
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, bool inPage,
                      std::string& error);

  pid_t m_pid = -1;
  int m_toBrowser = -1;
  int m_fromBrowser = -1;
  int m_nextId = 1;
  std::string m_session;
  std::string m_pending;
};

}  // namespace qxtest
