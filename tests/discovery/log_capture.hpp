#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

// Collects the lines one named logger writes while it is attached, from whatever thread
// writes them, so a test can read exactly what a user would see.
namespace skiffline::test {

class LogCapture {
 public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The message texts written so far, with their level names ("info: ...").
  std::vector<std::string> lines() const;
  // Waits (bounded by `limit`, a watchdog) until some line contains `fragment`.
  bool waitForLineContaining(const std::string& fragment, std::chrono::milliseconds limit) const;

 private:
  struct Sink;
  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<Sink> _sink;
};

}  // namespace skiffline::test
