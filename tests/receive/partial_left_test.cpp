// A partial file whose folder no longer lets it be removed (made read-only while it was
// written): what it holds goes, and the warning names the partial file that is left.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receive/claimed_file.hpp"
#include "receive/file_saver.hpp"
#include "temp_folder.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

constexpr uid_t kNobody = 65534;
constexpr int kCannotDropRoot = 77;

// Runs `body` in a child process as `nobody` (root ignores a folder's mode), its stderr (where
// the warnings go) sent back; the child's exit status goes to `status`.
template <class Body>
std::string asNobody(Body body, int& status) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeEnds[1], STDERR_FILENO);
    ::close(pipeEnds[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kCannotDropRoot);
    body();
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeEnds[0]);
  ::waitpid(child, &status, 0);
  return output;
}

TEST(PartialLeft, InAFolderMadeReadOnlyItIsEmptiedAndTheWarningNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the saver as another user";
  struct Case {
    const char* what;
    bool publish;  // the move into place is what fails, else the write is given up
  };
  for (const auto& c : std::vector<Case>{{"given up", false}, {"published", true}}) {
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.root().c_str(), 0755), 0);
    if (::chown(folder.base().c_str(), kNobody, kNobody) != 0)
      GTEST_SKIP() << "cannot give a folder to nobody here: " << std::strerror(errno);
    const auto sub = folder.base() / "sub";

    int status = 0;
    const auto log = asNobody(
        [&] {
          auto claimed = claimFilePath("sub/a.txt", folder.base().string());
          (void)!::write(claimed.fd(), "some bytes", 10);
          ::chmod(sub.c_str(), 0555);
          if (c.publish) {
            try {
              claimed.publish();
            } catch (const std::exception&) {
            }
          }
        },
        status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDropRoot)
      GTEST_SKIP() << "cannot act as nobody here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << log;

    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(sub)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << c.what;
    EXPECT_TRUE(isPartialFileName(left[0].filename().string())) << c.what;
    EXPECT_EQ(fs::file_size(left[0]), 0u) << c.what;
    EXPECT_NE(log.find(left[0].string() + " after a failed write of " + (sub / "a.txt").string()),
              std::string::npos)
        << c.what << ": " << log;
    EXPECT_NE(log.find("it is left empty"), std::string::npos) << c.what << ": " << log;
    ::chmod(sub.c_str(), 0755);
  }
}

}  // namespace
}  // namespace skiffline
