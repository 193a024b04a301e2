// The session and server state records: copyWith, message, fileFinished, handles.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "model/state/receive_session_state.hpp"
#include "model/state/server_state.hpp"

namespace skiffline {
namespace {

// Records never look inside a handle, so the tests need no server or channel: a distinct
// owned address with the handle's type is enough (it is never dereferenced).
template <class X>
std::shared_ptr<X> opaqueHandle() {
  // Each call allocates its own int, so two handles that are alive together have different
  // addresses and compare unequal.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int but stores its address as an X*. The last
  // copy to go deletes an int, so no X is ever built or destroyed.
  return std::shared_ptr<X>(owner, reinterpret_cast<X*>(owner.get()));
}

// The id also serves as file name and desired name, and the token derives from it: "a" gives
// "token-a", which the tests below compare against.
ReceivingFile receiving(const std::string& id, FileType type, std::optional<std::string> preview) {
  return ReceivingFile{.file = {.id = id,
                                .fileName = id,
                                .size = 1,
                                .fileType = type,
                                .preview = std::move(preview)},
                       .status = FileStatus::queue,
                       .token = "token-" + id,
                       .desiredName = id};
}

ReceiveSessionState session(FileTable files) {
  return ReceiveSessionState{.sessionId = "s1",
                             .status = SessionStatus::sending,
                             .sender = {.ip = "10.0.0.7", .alias = "Peer"},
                             .senderAlias = "Peer",
                             .files = std::move(files),
                             .startTime = 1000,
                             .destinationDirectory = "/home/u/Downloads",
                             .cacheDirectory = "/tmp"};
}

// A copyWith argument has three states: left out keeps the old value, nullptr clears it, and a
// value replaces it. Each is tried on token, which starts as "token-a".
TEST(CopyWith, TellsLeftOutFromNull) {
  const ReceivingFile file = receiving("a", FileType::text, "hi");
  EXPECT_EQ(file.copyWith(), file);
  EXPECT_EQ(file.copyWith({}), file);
  EXPECT_EQ(file.copyWith({.status = FileStatus::sending}).token, "token-a");
  EXPECT_EQ(file.copyWith({.token = nullptr}).token, std::nullopt);
  EXPECT_EQ(file.copyWith({.token = "other"}).token, "other");

  const ReceiveSessionState state = session({{"a", file}});
  const auto ended = state.copyWith({.status = SessionStatus::finished, .endTime = 2000});
  EXPECT_EQ(ended.status, SessionStatus::finished);
  EXPECT_EQ(ended.startTime, 1000);
  EXPECT_EQ(ended.endTime, 2000);
  // Clearing one optional must not touch its neighbour: startTime becomes empty while endTime
  // keeps its 2000.
  EXPECT_EQ(ended.copyWith({.startTime = nullptr}).startTime, std::nullopt);
  EXPECT_EQ(ended.copyWith({.startTime = nullptr}).endTime, 2000);
}

TEST(CopyWith, ServerStateKeepsEverythingButTheClearedSession) {
  const ServerState running{.alias = "Me",
                            .port = 53317,
                            .https = true,
                            .session = session({}),
                            .webSendState = WebSendState{.autoAccept = true}};
  const ServerState closed = running.copyWith({.session = nullptr});
  // Both spellings of "no session" have to clear the field. Neither may be taken for an argument
  // that was left out.
  EXPECT_EQ(closed, running.copyWith({.session = std::nullopt}));
  EXPECT_FALSE(closed.session.has_value());
  EXPECT_EQ(closed.alias, running.alias);
  EXPECT_EQ(closed.port, running.port);
  EXPECT_EQ(closed.webSendState, running.webSendState);
  // Putting an equal session back must restore the whole record. This also covers fields not
  // compared one by one above, such as https.
  EXPECT_EQ(closed.copyWith({.session = session({})}), running);
}

TEST(Handles, CompareByIdentityAndPrintByName) {
  using Channel = AnswerChannel<bool>;
  const WebSendSession first{
      .sessionId = "b", .responseHandler = opaqueHandle<Channel>(), .ip = "10.0.0.8"};
  // The new handle is the only difference between the two records, so the inequality below can
  // come from nothing else.
  const WebSendSession second = first.copyWith({.responseHandler = opaqueHandle<Channel>()});
  EXPECT_NE(first, second);
  EXPECT_EQ(first, first.copyWith({}));
  // Equal records must have equal hashes, so the hash has to agree with comparison by identity.
  EXPECT_EQ(hashCode(first), hashCode(first.copyWith({})));
  // The address changes from run to run, so the text is checked only up to "0x". The name is
  // printed without its template argument.
  EXPECT_NE(toString(first).find("responseHandler: AnswerChannel@0x"), std::string::npos);
  EXPECT_NE(toString(first.copyWith({.responseHandler = nullptr})).find("responseHandler: null"),
            std::string::npos);
  EXPECT_EQ(first.copyWith({.responseHandler = nullptr}).responseHandler, nullptr);
}

// Needs exactly one file, of type text, and returns its preview. No files, two files, an image or
// a text file without a preview all give nullopt.
TEST(ReceiveSessionState, MessageIsThePreviewOfASingleTextFile) {
  EXPECT_EQ(session({{"a", receiving("a", FileType::text, "hello")}}).message(), "hello");
  EXPECT_EQ(session({{"a", receiving("a", FileType::text, std::nullopt)}}).message(), std::nullopt);
  EXPECT_EQ(session({{"a", receiving("a", FileType::image, "hello")}}).message(), std::nullopt);
  EXPECT_EQ(session({{"a", receiving("a", FileType::text, "hello")},
                     {"b", receiving("b", FileType::text, "there")}})
                .message(),
            std::nullopt);
  EXPECT_EQ(session({}).message(), std::nullopt);
}

TEST(ReceiveSessionState, FileFinishedReplacesOneEntryInPlace) {
  const ReceiveSessionState before = session(
      {{"a", receiving("a", FileType::text, "x")}, {"b", receiving("b", FileType::image, {})}});
  const ReceiveSessionState failed =
      before.fileFinished("a", FileStatus::failed, std::nullopt, false, "disk full");
  const ReceivingFile& a = failed.files.receiving("a");
  EXPECT_EQ(a.status, FileStatus::failed);
  EXPECT_EQ(a.errorMessage, "disk full");
  EXPECT_EQ(a.token, "token-a");
  EXPECT_EQ(failed.files.at(0).id(), "a");
  EXPECT_EQ(failed.files.receiving("b"), before.files.receiving("b"));
  EXPECT_EQ(before.files.receiving("a").status, FileStatus::queue);  // the old value is unchanged

  const ReceiveSessionState saved =
      failed.fileFinished("a", FileStatus::finished, "/d/a", false, std::nullopt);
  EXPECT_EQ(saved.files.receiving("a").path, "/d/a");
  EXPECT_EQ(saved.files.receiving("a").errorMessage, std::nullopt);
  EXPECT_EQ(before.fileFinished("zzz", FileStatus::finished, "/d/z", false, std::nullopt), before);
}

TEST(ReceiveSessionState, TextFormNestsRecordsAndMaps) {
  const std::string text = toString(session({{"a", receiving("a", FileType::text, "x")}}));
  // Enum values print as Type.value and nested records in full. The remaining device fields are
  // left unchecked, so this compares a prefix and the next check searches for a fragment.
  EXPECT_TRUE(
      text.starts_with("ReceiveSessionState(sessionId: s1, status: SessionStatus.sending, "
                       "sender: Device(ip: 10.0.0.7, "))
      << text;
  EXPECT_NE(text.find("files: {a: ReceivingFile(file: FileDto(id: a, fileName: a, size: 1, "
                      "fileType: FileType.text, hash: null, preview: x), status: FileStatus.queue"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace skiffline
