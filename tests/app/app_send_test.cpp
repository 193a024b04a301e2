// Sending from the window: files and a folder dropped on a nearby device's entry go to that
// device, and the outgoing transfer shows in the panel. Both ends are the real app, each in a
// namespace of its own.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Builds a small tree of files, starts a sender and a receiver, waits until the sender lists the
// receiver, then drops a file and a folder on that row through the probe. Once the sender's
// transfer is done, the received files are compared with their sources and the receiver's own
// panel is checked. The helper fills a file with bytes computed from position and seed, creating
// parent folders as needed.
void writeBytes(const fs::path& path, std::size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // The values repeat only every 251 bytes, a prime, so a piece misplaced by 4096 bytes, say,
  // lands 80 steps off in the cycle and differs. Seed 1 starts 1, 132, 12.
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + seed) % 251));
}

TEST_F(App, FilesDroppedOnADeviceAreSentToIt) {
  NetnsPair network;
  TemporaryFolder homeA;
  TemporaryFolder homeB;
  TemporaryFolder sources;
  fs::create_directory(homeB.path() / "Downloads");
  writeBytes(sources.path() / "note.txt", 1'000, 1);
  writeBytes(sources.path() / "album" / "one.jpg", 300'000, 2);
  writeBytes(sources.path() / "album" / "deep" / "two.jpg", 20'000, 3);
  AppUnderTest sender(network.a(), homeA.path());
  AppUnderTest receiver(network.b(), homeB.path());
  const auto receiverAlias = text(receiver.dump(), "alias");
  const auto listed = sender.waitForScreen(
      [&](const json::object& dump) { return rowOf(dump, receiverAlias) >= 0; }, "the receiver");
  // A negative row would mean that the device is not listed; the wait above has ruled that out for
  // this same dump, so the cast below cannot wrap.
  const int row = rowOf(listed, receiverAlias);
  EXPECT_TRUE(entries(listed)[static_cast<std::size_t>(row)]
                  .as_object()
                  .at("send")
                  .as_object()
                  .at("visible")
                  .as_bool());

  // The row and the paths are joined by plain spaces, without quotes.
  const auto dropped =
      sender.command("drop " + std::to_string(row) + " " + (sources.path() / "note.txt").string() +
                     " " + (sources.path() / "album").string());
  ASSERT_TRUE(dropped.as_object().at("ok").as_bool()) << json::serialize(dropped);

  const auto done = sender.waitForScreen(
      [](const json::object& dump) {
        // A file and a folder dropped together must make one transfer, not two.
        const auto& list = transfersOf(dump);
        return list.size() == 1 && text(list[0].as_object(), "state") == "Done";
      },
      "the outgoing transfer done");
  const auto& entry = transfersOf(done)[0].as_object();
  EXPECT_EQ(text(entry, "direction"), "To");
  EXPECT_EQ(text(entry, "alias"), receiverAlias);
  // note.txt, album/one.jpg and album/deep/two.jpg; the folders themselves do not count.
  EXPECT_EQ(entry.at("fileCount").to_number<int>(), 3);
  const auto downloads = homeB.path() / "Downloads";
  EXPECT_EQ(readFile(downloads / "note.txt"), readFile(sources.path() / "note.txt"));
  EXPECT_EQ(readFile(downloads / "album" / "one.jpg"),
            readFile(sources.path() / "album" / "one.jpg"));
  EXPECT_EQ(readFile(downloads / "album" / "deep" / "two.jpg"),
            readFile(sources.path() / "album" / "deep" / "two.jpg"));
  // The receiver shows the same transfer, from the other side.
  receiver.waitForScreen(
      [](const json::object& dump) {
        const auto& list = transfersOf(dump);
        return list.size() == 1 && text(list[0].as_object(), "state") == "Done" &&
               text(list[0].as_object(), "direction") == "From";
      },
      "the incoming transfer done");
  const auto screenshot = artefactPath("transfers-sent.png");
  ASSERT_TRUE(sender.command("screenshot " + screenshot.string()).as_object().at("ok").as_bool());
}

}  // namespace
}  // namespace skiffline::test
