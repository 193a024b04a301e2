#pragma once

#include <memory>

#include <spdlog/logger.h>

// The named loggers of the program. They write to stderr with time, level and name,
// at info level; diagnostics of our own go to debug so the info stream stays what a
// user reads.
namespace skiffline::log {

std::shared_ptr<spdlog::logger> server();      // "Server"
std::shared_ptr<spdlog::logger> receive();     // "Receive"
std::shared_ptr<spdlog::logger> fileSaver();   // "FileSaver"
std::shared_ptr<spdlog::logger> multicast();   // "Multicast"
std::shared_ptr<spdlog::logger> httpClient();  // "HttpClient"

}  // namespace skiffline::log
