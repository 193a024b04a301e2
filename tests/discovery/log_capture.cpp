/*
 * Adds a sink of its own to an existing logger for as long as the object lives, and keeps the text
 * of what that logger passes to it. Logging threads append to `lines` under `linesMutex` and then
 * signal `written`. Readers copy or search the same vector under that mutex.
 */
#include "log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

namespace skiffline::test {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  void sink_it_(const spdlog::details::log_msg& message) override {
    const auto level = spdlog::level::to_string_view(message.level);
    {
      const std::lock_guard lock(linesMutex);
      // The payload is only a view into the logger's buffer, so it is copied into a string that
      // can outlive the call.
      lines.push_back(std::string(level.data(), level.size()) + ": " +
                      std::string(message.payload.data(), message.payload.size()));
    }
    written.notify_all();
  }
  void flush_() override {}

  mutable std::mutex linesMutex;
  mutable std::condition_variable written;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger)
    : _logger(std::move(logger)), _sink(std::make_shared<Sink>()) {
  _logger->sinks().push_back(_sink);
}

LogCapture::~LogCapture() {
  auto& sinks = _logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(_sink->linesMutex);
  return _sink->lines;
}

bool LogCapture::waitForLineContaining(const std::string& fragment,
                                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(_sink->linesMutex);
  // The condition is tested before the first wait, so a line stored earlier counts at once; false
  // means the limit passed without a match.
  return _sink->written.wait_for(lock, limit, [&] {
    return std::any_of(_sink->lines.begin(), _sink->lines.end(),
                       [&](const std::string& line) { return line.find(fragment) != line.npos; });
  });
}

}  // namespace skiffline::test
