#pragma once

#include <memory>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>

// The named loggers of the program. They write to stderr with time, level and name,
// at info level; diagnostics of our own go to debug so the info stream stays what a
// user reads.
namespace skiffline::log {

std::shared_ptr<spdlog::logger> server();      // "Server"
std::shared_ptr<spdlog::logger> receive();     // "Receive"
std::shared_ptr<spdlog::logger> fileSaver();   // "FileSaver"
std::shared_ptr<spdlog::logger> multicast();   // "Multicast"
std::shared_ptr<spdlog::logger> httpClient();  // "HttpClient"

// From now on, lines logged on the thread that runs `loop` are held until the loop turns and
// then written together; warnings, and lines from any other thread, go out at once. Until it
// is called, every line goes out at once. The entry point calls it once, for the core's loop,
// which must outlive the loggers' use.
void batchLinesOn(boost::asio::io_context& loop);

// From now on no logger writes anything: the terminal commands show only what their user
// reads, and their own lines say what went wrong. Any thread, before or after the loggers'
// first use.
void silence();
// From now on every logger writes its debug lines too (the HTTP client's requests and
// answers): the terminal commands' -v. Before the loggers' first use, or on their thread.
void debugLines();

}  // namespace skiffline::log
