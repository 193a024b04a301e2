// A whole core (server and discovery, no screen) in a process of its own, for tests that need
// two of them: the server, the security context and the device channel are one per process.
// Meant to run inside a network namespace (ip netns exec).
//
//   headless_controller [--expect IP --listed-file PATH] [--tick-ms N]
//
// Once a device with address IP is listed it writes a line to PATH and runs on, since the
// peer may still be waiting for our register call. It exits only when the start fails
// (code kStartFailed, after the start has written its error to stderr) or when it is ended.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/core_services.hpp"
#include "headless_controller_exit.hpp"
#include "util/directories.hpp"
#include "util/process_values.hpp"

namespace {

using namespace skiffline;

[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  // Nothing of the run is torn down, as in the application itself.
  std::_Exit(code);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::optional<std::string> expected;
  std::string listedFile;
  CoreSettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--expect") expected = argv[i + 1];
    if (flag == "--listed-file") listedFile = argv[i + 1];
    if (flag == "--tick-ms")
      settings.announcementPeriod = std::chrono::milliseconds(std::stoll(argv[i + 1]));
  }

  // The test ends us with SIGTERM once it has seen what it waited for; that is a normal end.
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  auto* values = new ProcessValues{.defaultDestinationDirectory =
                                       std::filesystem::temp_directory_path().string()};
  auto* core = new CoreServices(*values, settings);
  const auto& controller = core->controller();
  const auto began = std::chrono::steady_clock::now();
  // Observed before the core runs, so no change is missed.
  bool listed = false;
  controller->devices().observe([&](const auto& change) {
    if (const auto* device = change.item) {
      if (listed || device->ip != expected) return;
      listed = true;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      // For whoever reads the test log; how long it took is not something a test asserts.
      std::ofstream(listedFile) << device->alias << " at " << device->ip << ", " << took.count()
                                << " ms after the start began" << std::endl;
    }
  });
  core->start([](std::exception_ptr error) {
    if (error) finish(test::kStartFailed);
  });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
