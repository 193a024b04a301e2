#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "receive/file_saver.hpp"
#include "temp_folder.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using test::readFile;
using test::TempFolder;

constexpr std::size_t kMiB = 1024 * 1024;

std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(20240611);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// A body that hands out `data` in chunks of the given sizes (cycled; each capped by the
// buffer it is given), one chunk per turn of the event loop, like a network stream.
// With failAfter set it throws once that many bytes were handed out.
ReadSome chunkedBody(std::string data, std::vector<std::size_t> sizes,
                     std::optional<std::size_t> failAfter = std::nullopt) {
  struct State {
    std::string data;
    std::vector<std::size_t> sizes;
    std::optional<std::size_t> failAfter;
    std::size_t offset = 0;
    std::size_t calls = 0;
  };
  auto state = std::make_shared<State>(State{std::move(data), std::move(sizes), failAfter});
  return [state](asio::mutable_buffer out) -> asio::awaitable<std::size_t> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (state->failAfter && state->offset >= *state->failAfter) {
      throw std::runtime_error("peer went away");
    }
    const auto wanted = state->sizes[state->calls++ % state->sizes.size()];
    const auto size = std::min({wanted, out.size(), state->data.size() - state->offset});
    std::memcpy(out.data(), state->data.data() + state->offset, size);
    state->offset += size;
    co_return size;
  };
}

struct SaveOutcome {
  std::exception_ptr error;
  std::vector<std::uint64_t> progress;
  std::string path;  // where the file landed
};

// The partial file in `folder` (there must be exactly one), where a file is written.
std::filesystem::path partialIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> partials;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (isPartialFileName(entry.path().filename().string())) partials.push_back(entry.path());
  }
  EXPECT_EQ(partials.size(), 1u);
  return partials.empty() ? std::filesystem::path() : partials.front();
}

// Claims `name` in the folder's base, as an upload does.
ClaimedFile claim(const TempFolder& folder, const std::string& name) {
  return claimFilePath(name, folder.base().string());
}

SaveOutcome runSave(ClaimedFile claimed, std::uint64_t announcedSize, ReadSome body) {
  asio::io_context context;
  SaveOutcome outcome;
  bool done = false;
  asio::co_spawn(
      context,
      saveFile(
          std::move(claimed), announcedSize,
          [&](std::uint64_t count) { outcome.progress.push_back(count); }, std::move(body)),
      [&](std::exception_ptr error, std::string path) {
        outcome.error = error;
        outcome.path = std::move(path);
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

int errorCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (...) {
    return 0;
  }
}

TEST(SaveFile, WritesEveryByteOfABodyArrivingInOddChunks) {
  TempFolder folder;
  const auto path = folder.base() / "a.bin";
  const auto data = randomBytes(3 * kMiB + 12345);

  const auto outcome = runSave(claim(folder, "a.bin"), data.size(),
                               chunkedBody(data, {1, 7, 4093, 65537, 300000, 16384}));

  ASSERT_FALSE(outcome.error) << errorText(outcome.error);
  EXPECT_TRUE(readFile(path) == data);
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_EQ(outcome.progress.back(), data.size());
  EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
}

TEST(SaveFile, EmptyBodySavesAnEmptyFile) {
  TempFolder folder;
  const auto path = folder.base() / "empty.txt";

  const auto outcome = runSave(claim(folder, "empty.txt"), 0, chunkedBody("", {1}));

  ASSERT_FALSE(outcome.error) << errorText(outcome.error);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(outcome.progress, std::vector<std::uint64_t>{0});
}

TEST(SaveFile, BodyThatBreaksOffLeavesNoFileAndItsErrorSurfaces) {
  TempFolder folder;
  const auto path = folder.base() / "a.bin";

  const auto outcome =
      runSave(claim(folder, "a.bin"), 2 * kMiB, chunkedBody(randomBytes(2 * kMiB), {65536}, kMiB));

  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(errorText(outcome.error), "peer went away");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_TRUE(std::filesystem::is_empty(folder.base())) << "the partial file stayed";
}

// The file-size limit makes write() fail with EFBIG part-way, for root too, which a
// read-only folder would not.
TEST(SaveFile, FailingWriteLeavesNoFile) {
  TempFolder folder;
  const auto path = folder.base() / "big.bin";
  auto claimed = claim(folder, "big.bin");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* const savedHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto outcome =
      runSave(std::move(claimed), 3 * kMiB, chunkedBody(randomBytes(3 * kMiB), {100000}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedHandler);

  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(errorCode(outcome.error), EFBIG) << errorText(outcome.error);
  EXPECT_NE(errorText(outcome.error).find(path.string()), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_TRUE(std::filesystem::is_empty(folder.base())) << "the partial file stayed";
}

// A body must be the size its sender announced: a longer one fails at the first byte past that
// size, without a byte more read, and a shorter one at its end; either leaves nothing.
TEST(SaveFile, BodyOfAnotherSizeThanAnnouncedFailsAndLeavesNothing) {
  struct Case {
    const char* name;
    std::uint64_t announced;
    std::size_t sent;
    const char* error;  // none: saved
  };
  const std::vector<Case> cases = {
      {"exact", 5, 5, nullptr},
      {"exactOverSeveralBuffers", 3 * kSaveBufferSize + 7, 3 * kSaveBufferSize + 7, nullptr},
      {"oneByteAnnouncedMiBSent", 1, kMiB, "File is larger than announced"},
      {"nothingAnnouncedOneSent", 0, 1, "File is larger than announced"},
      {"oneByteTooMany", 2 * kSaveBufferSize, 2 * kSaveBufferSize + 1,
       "File is larger than announced"},
      {"shortByOne", kSaveBufferSize + 1, kSaveBufferSize, "File is smaller than announced"},
      {"nothingSent", 10, 0, "File is smaller than announced"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const auto data = randomBytes(c.sent);
    std::size_t handedOut = 0;
    auto body = chunkedBody(data, {65536, 100, 300000});
    ReadSome counted = [&](asio::mutable_buffer out) -> asio::awaitable<std::size_t> {
      const auto size = co_await body(out);
      handedOut += size;
      co_return size;
    };

    const auto outcome = runSave(claim(folder, "a.bin"), c.announced, counted);

    if (c.error == nullptr) {
      ASSERT_FALSE(outcome.error) << c.name << ": " << errorText(outcome.error);
      EXPECT_TRUE(readFile(outcome.path) == data) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(errorText(outcome.error), c.error) << c.name;
    EXPECT_LE(handedOut, c.announced + 1) << c.name << ": read on past the announced size";
    EXPECT_TRUE(std::filesystem::is_empty(folder.base())) << c.name;
  }
}

// Until its last byte is in, a file has only a hidden partial name, which a killed process
// leaves behind instead of a truncated file under the sender's name.
TEST(SaveFile, FileIsWrittenUnderAPartialNameAndGetsItsOwnOnlyWhenComplete) {
  TempFolder folder;
  const auto path = folder.base() / "a.bin";
  auto claimed = claim(folder, "a.bin");
  EXPECT_EQ(claimed.path(), path.string());
  const auto partial = partialIn(folder.base());
  std::optional<std::set<std::string>> seenDuringWrite;
  auto body = chunkedBody(randomBytes(4000), {1000});
  ReadSome watched = [&](asio::mutable_buffer out) -> asio::awaitable<std::size_t> {
    if (!seenDuringWrite && std::filesystem::file_size(partial) > 0)
      seenDuringWrite = test::listTree(folder.base());
    co_return co_await body(out);
  };

  const auto outcome = runSave(std::move(claimed), 4000, watched);

  ASSERT_FALSE(outcome.error) << errorText(outcome.error);
  ASSERT_TRUE(seenDuringWrite);
  EXPECT_EQ(*seenDuringWrite, std::set<std::string>{partial.filename().string()});
  EXPECT_EQ(outcome.path, path.string());
  EXPECT_EQ(test::listTree(folder.base()), std::set<std::string>{"a.bin"});
  EXPECT_EQ(std::filesystem::file_size(path), 4000u);
}

// What appears under the chosen name while the file is written (another upload's file, a link)
// is never replaced: the file takes the next counted name.
TEST(SaveFile, NameTakenWhileWritingIsNeverReplaced) {
  TempFolder folder;
  const auto target = folder.outside() / "victim.txt";
  test::writeFile(target, "precious");
  auto first = claim(folder, "a.txt");
  auto second = claim(folder, "a.txt");
  test::writeFile(folder.base() / "a.txt", "arrived meanwhile");
  std::filesystem::create_symlink(target, folder.base() / "a-2.txt");

  const auto one = runSave(std::move(first), 3, chunkedBody("one", {3}));
  const auto two = runSave(std::move(second), 3, chunkedBody("two", {3}));

  ASSERT_FALSE(one.error) << errorText(one.error);
  ASSERT_FALSE(two.error) << errorText(two.error);
  EXPECT_EQ(one.path, (folder.base() / "a-3.txt").string());
  EXPECT_EQ(two.path, (folder.base() / "a-4.txt").string());
  EXPECT_EQ(readFile(folder.base() / "a.txt"), "arrived meanwhile");
  EXPECT_EQ(readFile(folder.base() / "a-3.txt"), "one");
  EXPECT_EQ(readFile(folder.base() / "a-4.txt"), "two");
  EXPECT_EQ(readFile(target), "precious");
}

// Someone puts a symbolic link in place of the partial file: the bytes go into the file we
// claimed, never through the link, and what is not ours is not removed either.
TEST(SaveFile, ClaimReplacedByASymlinkIsNotFollowed) {
  TempFolder folder;
  const auto target = folder.outside() / "victim.txt";
  test::writeFile(target, "precious");
  auto claimed = claim(folder, "a.txt");
  const auto partial = partialIn(folder.base());
  std::filesystem::remove(partial);
  std::filesystem::create_symlink(target, partial);

  const auto outcome = runSave(std::move(claimed), 11, chunkedBody("overwritten", {4}));

  ASSERT_TRUE(outcome.error);
  EXPECT_NE(errorText(outcome.error).find("removed while it was written"), std::string::npos)
      << errorText(outcome.error);
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(partial)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder.base() / "a.txt")));
}

TEST(SaveFile, VanishedClaimIsAnErrorNotANewFile) {
  TempFolder folder;
  const auto path = folder.base() / "gone" / "a.txt";
  auto claimed = claim(folder, "gone/a.txt");
  std::filesystem::remove_all(path.parent_path());

  const auto outcome = runSave(std::move(claimed), 4, chunkedBody("data", {4}));

  ASSERT_TRUE(outcome.error);
  EXPECT_NE(errorText(outcome.error).find("removed while it was written"), std::string::npos)
      << errorText(outcome.error);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// A write abandoned at a wait (its event loop is torn down mid-body) cleans up too.
TEST(SaveFile, AbandonedWriteLeavesNoFile) {
  TempFolder folder;
  auto claimed = claim(folder, "a.bin");
  const auto partial = partialIn(folder.base());
  bool firstChunkGiven = false;
  ReadSome stallingBody = [&](asio::mutable_buffer out) -> asio::awaitable<std::size_t> {
    if (firstChunkGiven) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    }
    firstChunkGiven = true;
    std::memset(out.data(), 'x', 1000);
    co_return 1000;
  };

  {
    asio::io_context context;
    asio::co_spawn(context, saveFile(std::move(claimed), 2000, nullptr, stallingBody),
                   [](std::exception_ptr, const std::string&) {
                     ADD_FAILURE() << "the save must not complete";
                   });
    for (int turn = 0; turn < 100 && !firstChunkGiven; ++turn) context.poll();
    context.poll();
    ASSERT_TRUE(firstChunkGiven);
    ASSERT_EQ(std::filesystem::file_size(partial), 1000u);
  }

  EXPECT_TRUE(std::filesystem::is_empty(folder.base()));
}

}  // namespace
}  // namespace skiffline
