// Which file a send starts next when several uploads run at once: a table of offers, each
// with the steps taken (take the next, or end one under way) and what every take gives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/upload_queue.hpp"

namespace skiffline {
namespace {

struct Step {
  enum { take, done } what;
  std::string name;  // take: the file expected, empty for none; done: the file that ended
};

struct Case {
  std::string says;
  std::vector<std::pair<std::string, std::int64_t>> files;  // name, size
  std::uint64_t maxBytes;
  std::vector<Step> steps;
};

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(UploadQueue, StartsFilesInTheOrderOfferedWhileTheyFitBesideThoseUnderWay) {
  const std::vector<Case> cases = {
      {"small files all start at once, in order",
       {{"a", 10}, {"b", 10}, {"c", 10}},
       kMiB,
       {{Step::take, "a"}, {Step::take, "b"}, {Step::take, "c"}, {Step::take, ""}}},
      {"a file bigger than the room goes alone, and the next waits for it",
       {{"big", 5 * static_cast<std::int64_t>(kMiB)}, {"next", 1}},
       kMiB,
       {{Step::take, "big"}, {Step::take, ""}, {Step::done, "big"}, {Step::take, "next"}}},
      {"a big file waits until the small ones under way have ended",
       {{"a", 600'000}, {"big", 600'000}, {"c", 1}},
       kMiB,
       {{Step::take, "a"},
        {Step::take, ""},
        {Step::take, ""},
        {Step::done, "a"},
        {Step::take, "big"},
        {Step::take, "c"}}},
      {"the room is counted exactly: files that fill it to the byte all go",
       {{"a", 512 * 1024}, {"b", 512 * 1024}, {"c", 1}},
       kMiB,
       {{Step::take, "a"},
        {Step::take, "b"},
        {Step::take, ""},
        {Step::done, "b"},
        {Step::take, "c"}}},
      {"a name under way holds back the file of the same name, and all after it",
       {{"x/a.txt", 1}, {"x/b.txt", 1}, {"x/a.txt", 1}, {"x/c.txt", 1}},
       kMiB,
       {{Step::take, "x/a.txt"},
        {Step::take, "x/b.txt"},
        {Step::take, ""},
        {Step::done, "x/b.txt"},
        {Step::take, ""},
        {Step::done, "x/a.txt"},
        {Step::take, "x/a.txt"},
        {Step::take, "x/c.txt"}}},
      {"the same name in another folder is another file",
       {{"x/a.txt", 1}, {"y/a.txt", 1}},
       kMiB,
       {{Step::take, "x/a.txt"}, {Step::take, "y/a.txt"}}},
      {"no room at all still sends every file, one at a time",
       {{"a", 1}, {"b", 0}},
       0,
       {{Step::take, "a"},
        {Step::take, ""},
        {Step::done, "a"},
        {Step::take, "b"},
        {Step::done, "b"},
        {Step::take, ""}}},
      {"nothing to send", {}, kMiB, {{Step::take, ""}}},
  };
  for (const auto& c : cases) {
    std::vector<OfferedFile> files;
    for (const auto& [name, size] : c.files)
      files.push_back(OfferedFile{FileDto{.id = name, .fileName = name, .size = size}, name});
    std::vector<const OfferedFile*> offered;
    for (const auto& file : files) offered.push_back(&file);
    UploadQueue queue(offered, c.maxBytes);
    std::vector<const OfferedFile*> underWay;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.what == Step::take) {
        const auto* file = queue.take();
        EXPECT_EQ(file ? file->dto.fileName : "", step.name) << c.says << ", step " << i;
        if (file) underWay.push_back(file);
        continue;
      }
      const auto ended = std::find_if(underWay.begin(), underWay.end(), [&](const auto* file) {
        return file->dto.fileName == step.name;
      });
      ASSERT_NE(ended, underWay.end()) << c.says << ", step " << i;
      queue.done(**ended);
      underWay.erase(ended);
    }
    EXPECT_EQ(queue.underWay(), underWay.size()) << c.says;
  }
}

}  // namespace
}  // namespace skiffline
