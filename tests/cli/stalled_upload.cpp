#include "stalled_upload.hpp"

#include <signal.h>

#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "receive/claimed_file.hpp"
#include "support/https_client.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";
// Half of it is sent, the rest never comes. The saver writes in whole blocks, so what it has
// written of the half may lag behind by one block; most of it is on disk before the signal.
constexpr std::size_t kUploadSize = 4 * 1024 * 1024;
constexpr std::size_t kSentBeforeStall = kUploadSize / 2;
constexpr std::size_t kWrittenBeforeSignal = kSentBeforeStall / 2;

std::uintmax_t sizeOf(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : size;
}

}  // namespace

void expectSigtermCutsAStalledUpload(Netns& netns, ProgramInNetns& program,
                                     const fs::path& destination) {
  waitForServer(netns, kLoopback);
  const auto query = prepareOneFile(netns, kLoopback, "big.bin", kUploadSize);
  ASSERT_FALSE(query.empty()) << program.output();

  std::unique_ptr<HttpsConnection> sender;
  netns.run([&] { sender = std::make_unique<HttpsConnection>(kAppPort); });
  sender->sendRaw("POST /api/skiffline/v2/upload" + query +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kUploadSize) +
                  "\r\n\r\n");
  sender->sendRaw(std::string(kSentBeforeStall, 'x'));
  // Written under a hidden partial name, the only file there.
  const auto partial = [&] {
    for (const auto& entry : fs::directory_iterator(destination)) {
      if (isPartialFileName(entry.path().filename().string())) return entry.path();
    }
    return fs::path();
  };
  ASSERT_TRUE(
      eventually([&] { return sizeOf(partial()) >= kWrittenBeforeSignal; }, kProcessPatience))
      << "the first half was never written; " << sizeOf(partial()) << " bytes\n"
      << program.output();

  EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
  // Cut by the stop, and the line saying so written before the end.
  EXPECT_NE(program.output().find("Failed to save file"), std::string::npos) << program.output();
  EXPECT_TRUE(fs::is_empty(destination)) << "left behind: " << partial() << "\n"
                                         << program.output();
  EXPECT_TRUE(sender->waitForClose());
}

}  // namespace skiffline::test
