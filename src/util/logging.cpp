#include "util/logging.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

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

  void batchOn(boost::asio::io_context& loop) { _loop = &loop; }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The formatter appends, so the line goes straight behind the ones held.
    formatter_->format(message, _held);
    auto* loop = _loop.load();
    if (message.level >= kWrittenAtOnce || loop == nullptr ||
        !loop->get_executor().running_in_this_thread()) {
      writeHeld();
      return;
    }
    if (_turnPosted) return;
    _turnPosted = true;
    boost::asio::post(*loop, [this] { flush(); });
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

  std::atomic<boost::asio::io_context*> _loop{nullptr};
  spdlog::memory_buf_t _held;
  bool _turnPosted = false;
};

// One sink for all loggers keeps their lines in order and from interleaving mid-line.
const std::shared_ptr<LoopBatchedStderrSink>& sharedSink() {
  static const auto sink = std::make_shared<LoopBatchedStderrSink>();
  return sink;
}

// The level of every logger, those made later too: info, or debug once `debugLines()` asked.
std::atomic<spdlog::level::level_enum>& loggersLevel() {
  static std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  return level;
}

std::shared_ptr<spdlog::logger> named(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, sharedSink());
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
  logger->set_level(loggersLevel().load());
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

// Looked up once per logger, not at every line.
template <const char* name>
const std::shared_ptr<spdlog::logger>& cached() {
  static const auto logger = named(name);
  return logger;
}

constexpr char kServer[] = "Server";
constexpr char kReceive[] = "Receive";
constexpr char kFileSaver[] = "FileSaver";
constexpr char kMulticast[] = "Multicast";
constexpr char kHttpClient[] = "HttpClient";

}  // namespace

std::shared_ptr<spdlog::logger> server() {
  return cached<kServer>();
}
std::shared_ptr<spdlog::logger> receive() {
  return cached<kReceive>();
}
std::shared_ptr<spdlog::logger> fileSaver() {
  return cached<kFileSaver>();
}
std::shared_ptr<spdlog::logger> multicast() {
  return cached<kMulticast>();
}
std::shared_ptr<spdlog::logger> httpClient() {
  return cached<kHttpClient>();
}

void batchLinesOn(boost::asio::io_context& loop) {
  sharedSink()->batchOn(loop);
}

void debugLines() {
  loggersLevel() = spdlog::level::debug;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
    logger->set_level(spdlog::level::debug);
  });
}

void silence() {
  // On the one sink, so loggers made later are silent too.
  sharedSink()->set_level(spdlog::level::off);
}

}  // namespace skiffline::log
