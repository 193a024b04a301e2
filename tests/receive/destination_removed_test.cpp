#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receive/file_saver.hpp"
#include "support/test_identity.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kChunks = 8;

// Hands out kChunks chunks, one per turn of the loop; `onChunk` runs before each.
ReadSome bodyWithHook(std::function<void(int)> onChunk) {
  auto calls = std::make_shared<int>(0);
  return [calls, onChunk](asio::mutable_buffer out) -> asio::awaitable<std::size_t> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (*calls == kChunks) co_return 0;
    onChunk((*calls)++);
    const std::size_t size = std::min(out.size(), kChunk);
    std::memset(out.data(), 'x', size);
    co_return size;
  };
}

std::exception_ptr runSave(ClaimedFile claimed, ReadSome body) {
  asio::io_context context;
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(context, saveFile(std::move(claimed), kChunk * kChunks, {}, std::move(body)),
                 [&](std::exception_ptr error, const std::string&) {
                   outcome = error;
                   done = true;
                 });
  context.run();
  EXPECT_TRUE(done);
  return outcome;
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The folder goes away while the body streams in: the writes still succeed (into a file
// that has lost its name), so only a check at the end can tell the upload did not land.
TEST(SaveFile, FailsWhenTheDestinationFolderIsRemovedWhileWriting) {
  const fs::path base = fs::path(test::makeTempDirectory()) / "dest";
  auto claimed = claimFilePath("sub/a.bin", base.string());
  const auto error = runSave(std::move(claimed), bodyWithHook([&](int chunk) {
                               if (chunk == kChunks / 2) fs::remove_all(base);
                             }));
  ASSERT_TRUE(error) << "a removed file was reported as saved";
  EXPECT_NE(errorText(error).find("removed while it was written"), std::string::npos)
      << errorText(error);
  EXPECT_FALSE(fs::exists(base));
  fs::remove_all(base.parent_path());
}

// The folder of a file being written is moved away and a file of the same name put at the old
// path; then the body breaks off. What is removed is our partial file, in the folder it was made
// in, not whatever its old path leads to now.
TEST(SaveFile, FailedFileIsRemovedFromItsOwnFolderNotByItsPath) {
  const fs::path base = fs::path(test::makeTempDirectory()) / "dest";
  auto claimed = claimFilePath("sub/a.bin", base.string());
  asio::io_context context;
  std::exception_ptr error;
  asio::co_spawn(context,
                 saveFile(std::move(claimed), kChunk * kChunks, {}, bodyWithHook([&](int chunk) {
                            if (chunk == 2) {
                              fs::rename(base / "sub", base / "moved");
                              fs::create_directory(base / "sub");
                              std::ofstream(base / "sub" / "a.bin") << "victim";
                            }
                            if (chunk == 4) throw std::runtime_error("the sender went away");
                          })),
                 [&](std::exception_ptr e, const std::string&) { error = e; });
  context.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(errorText(error), "the sender went away");
  std::ifstream victim(base / "sub" / "a.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  EXPECT_TRUE(fs::is_empty(base / "moved")) << "the partial file was left behind";
  fs::remove_all(base.parent_path());
}

}  // namespace
}  // namespace skiffline
