// The real receive server for upload_bench.sh: the product's ServerService on
// 127.0.0.1:<port>, saving into <folder>, until SIGTERM or SIGINT. No discovery, no screen.
// Prints "ready" on stdout once the port is bound.
//
//   skiffline_bench_server --port 58444 --destination /mnt/bench/dest
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "model/dto/file_dto.hpp"
#include "receive/receive_controller.hpp"
#include "security/security_service.hpp"
#include "server/server_service.hpp"
#include "util/descriptor_limit.hpp"
#include "util/logging.hpp"
#include "util/process_values.hpp"
#include "web_send/send_controller.hpp"

namespace {

// Runs the receive server on one event loop in one thread, configured from the command line. The
// options are checked before anything is built, so a bad call ends with status 2 and opens no
// port. main then builds the service and its two controllers on the shared io_context, adds their
// routes, starts the server and stays in run() until a signal stops the loop.
constexpr std::string_view kAlias = "bench";
constexpr std::string_view kLoopback = "127.0.0.1";

struct Arguments {
  // Zero means not given; parse refuses it, so main never sees it.
  std::uint16_t port = 0;
  std::string destination;
};

[[noreturn]] void usage() {
  std::cerr << "usage: skiffline_bench_server --port PORT --destination FOLDER\n";
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  // Options are read as name and value pairs, and a repeated option keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      // Checked while still a long: after the cast 65537 would pass as port 1. Text without digits
      // gives 0 and is refused too.
      if (port <= 0 || port > 65535) usage();
      arguments.port = static_cast<std::uint16_t>(port);
    } else if (name == "--destination") {
      arguments.destination = value;
    } else {
      usage();
    }
  }
  // An even argc means a name without a value, which the loop skips: "--port 58444 --destination"
  // has argc 4, so the loop ends at i = 3.
  if (argc % 2 == 0 || arguments.port == 0 || arguments.destination.empty()) usage();
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  // As the controller's start does: without it every prepare-upload body is refused.
  skiffline::registerFileDtoMapper();
  skiffline::raiseDescriptorLimit();
  const skiffline::ProcessValues values{.deviceAlias = std::string(kAlias),
                                        .defaultDestinationDirectory = arguments.destination};

  boost::asio::io_context context{1};
  skiffline::log::batchLinesOn(context);
  skiffline::ServerServiceOptions options;
  options.bindAddress = std::string(kLoopback);
  skiffline::ServerService service(context.get_executor(), values, options);
  skiffline::ReceiveController receive(context.get_executor(), service.serverUtils(), values,
                                       {.showToken = skiffline::resolveShowToken()});
  skiffline::SendController webSend(service.serverUtils(), context.get_executor());
  service.addRoutes(receive);
  service.addRoutes(webSend);
  service.startServer(kAlias, skiffline::generateSecurityContext(), arguments.port);

  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
  skiffline::log::server()->info("Bench server on {}:{}, saving into {}", kLoopback, arguments.port,
                                 arguments.destination);
  std::cout << "ready" << std::endl;
  context.run();
  return 0;
}
