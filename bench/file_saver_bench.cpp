// The saver without the network: how fast a body of a given chunk size goes into a file on
// a tmpfs, and what claiming one path costs. The folder is SKIFFLINE_BENCH_DIR, or
// /dev/shm (a tmpfs on most Linux systems) when it is unset.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "receive/file_saver.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::uint64_t kBodySize = 256ull * 1024 * 1024;

fs::path benchFolder() {
  const char* configured = std::getenv("SKIFFLINE_BENCH_DIR");
  auto folder = fs::path(configured ? configured : "/dev/shm") /
                ("skiffline-saver-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

// Saves kBodySize bytes handed out in chunks of state.range(0) bytes.
void SaveFileByChunkSize(benchmark::State& state) {
  const auto folder = benchFolder();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto claimed = skiffline::claimFilePath("body.bin", folder.string());
    const auto path = claimed.path();
    std::uint64_t left = kBodySize;
    skiffline::ReadSome body = [&](asio::mutable_buffer out) -> asio::awaitable<std::size_t> {
      const auto size = std::min<std::uint64_t>({chunk, out.size(), left});
      left -= size;
      co_return static_cast<std::size_t>(size);
    };
    asio::io_context context;
    bool failed = false;
    asio::co_spawn(
        context, skiffline::saveFile(std::move(claimed), kBodySize, nullptr, body),
        [&](std::exception_ptr error, const std::string&) { failed = error != nullptr; });
    context.run();
    if (failed) state.SkipWithError("saveFile failed");
    fs::remove(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
  fs::remove_all(folder);
}
BENCHMARK(SaveFileByChunkSize)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One claim in a sub-folder that exists after the first iteration, then its removal.
void ClaimPath(benchmark::State& state) {
  const auto folder = benchFolder();
  for (auto _ : state) {
    const auto path = skiffline::claimFilePath("photos/2024/a.jpg", folder.string()).publish();
    ::unlink(path.c_str());
  }
  fs::remove_all(folder);
}
BENCHMARK(ClaimPath);

// The thousandth upload of "a.txt" in one session, with the session's counters: one try, not
// a thousand (compare ClaimPath).
void ClaimTakenNameInASession(benchmark::State& state) {
  const auto folder = benchFolder();
  skiffline::SaveMemory counters;
  for (int i = 0; i < 1000; ++i) skiffline::claimFilePath("a.txt", folder.string(), &counters);
  for (auto _ : state) skiffline::claimFilePath("a.txt", folder.string(), &counters);
  fs::remove_all(folder);
}
BENCHMARK(ClaimTakenNameInASession);

}  // namespace

BENCHMARK_MAIN();
