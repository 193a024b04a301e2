#include "skiffline_core/logging.hpp"

#include <cstdio>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "skiffline_core/util/core_context.hpp"

namespace skiffline::log {
namespace {

// Writes to stderr. Lines logged on the event loop's thread are held until the loop turns,
// and then written together. A small upload logs two lines before its answer; written at
// once, each is a system call (to a file, often) that the sender's next request waits for.
// Held, they go out in one call after the answer. Lines from other threads, and warnings and
// errors, are written at once, with whatever was held. A crash loses at most the held lines
// of the turn it happened in.
class LoopBatchedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ~LoopBatchedStderrSink() override {
    const std::lock_guard lock(mutex_);
    writeHeld();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The formatter appends, so the line goes straight behind the ones held.
    formatter_->format(message, _held);
    if (message.level >= kWrittenAtOnce || !coreContext().get_executor().running_in_this_thread()) {
      writeHeld();
      return;
    }
    if (_turnPosted) return;
    _turnPosted = true;
    boost::asio::post(coreContext(), [this] { flush(); });
  }

  void flush_() override { writeHeld(); }

 private:
  static constexpr auto kWrittenAtOnce = spdlog::level::warn;

  void writeHeld() {
    _turnPosted = false;
    if (_held.size() == 0) return;
    std::fwrite(_held.data(), 1, _held.size(), stderr);
    std::fflush(stderr);
    _held.clear();
  }

  spdlog::memory_buf_t _held;
  bool _turnPosted = false;
};

std::shared_ptr<spdlog::logger> named(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  // One sink for all loggers keeps their lines in order and from interleaving mid-line.
  static auto sink = std::make_shared<LoopBatchedStderrSink>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> server() {
  static auto l = named("Server");
  return l;
}
std::shared_ptr<spdlog::logger> receive() {
  static auto l = named("Receive");
  return l;
}
std::shared_ptr<spdlog::logger> fileSaver() {
  static auto l = named("FileSaver");
  return l;
}
std::shared_ptr<spdlog::logger> multicast() {
  static auto l = named("Multicast");
  return l;
}
std::shared_ptr<spdlog::logger> httpClient() {
  static auto l = named("HttpClient");
  return l;
}

}  // namespace skiffline::log
