#include "skiffline_core/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace skiffline::log {
namespace {

std::shared_ptr<spdlog::logger> named(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  // One sink for all loggers keeps their lines from interleaving mid-line.
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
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
