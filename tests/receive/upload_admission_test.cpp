// Whether an upload may go into the open session, decided from the session, the query and the
// peer's address alone: each case the refusal the peer gets, or the upload let in.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "receive/receive_session.hpp"
#include "receive/upload_admission.hpp"
#include "server/http/http_error.hpp"

namespace skiffline::testing {
namespace {

using http::HttpError;
using http::Status;

constexpr std::string_view kSenderIp = "10.0.0.5";

// A session of four files as the receive side holds it once accepted: a.txt and neg.bin (which
// announces a size below zero) wait, done.txt arrived already, and the one under .git/ was
// skipped.
class Sessions {
 public:
  Sessions() {
    FileTable files;
    files.put(FileDto{.id = "a", .fileName = "a.txt", .size = 5});
    files.put(FileDto{.id = "neg", .fileName = "dir/neg.bin", .size = -1});
    files.put(FileDto{.id = "done", .fileName = "done.txt", .size = 1});
    files.put(FileDto{.id = "vc", .fileName = ".git/config", .size = 3}, FileStatus::skipped,
              "skipped");
    _session.open(ReceiveSessionState{.sessionId = "S1",
                                      .status = SessionStatus::waiting,
                                      .sender = Device{.ip = std::string(kSenderIp)},
                                      .files = std::move(files),
                                      .destinationDirectory = "/dest"});
    _waiting = *_session.current();
    _session.accept();
    tokenOfDone = token("done");
    _session.fileBegins("done", 1);
    _session.fileFinished("done", FileStatus::finished, "/dest/done.txt", std::nullopt, 1);
  }

  std::string token(const std::string& fileId) const {
    const auto file = _session.current()->files.find(fileId);
    return file && file->token() ? *file->token() : std::string();
  }
  const ReceiveSessionState* sending() const { return &*_session.current(); }
  const ReceiveSessionState* waiting() const { return &_waiting; }

  std::string tokenOfDone;

 private:
  ReceiveSession _session;
  ReceiveSessionState _waiting;
};

struct Refused {
  Status status;
  std::string message;
};

enum class SessionKind { none, waiting, sending };
// The token a case sends: that of its file, another file's, none, or made up.
enum class Token { own, other, none, madeUp };

struct Case {
  std::string name;
  SessionKind session = SessionKind::sending;
  std::optional<std::string> sessionId = "S1";
  std::optional<std::string> fileId = "a";
  Token token = Token::own;
  std::string ip = std::string(kSenderIp);
  ApiVersion mode = ApiVersion::v2;
  std::variant<Refused, AcceptedUpload> expected;
};

const AcceptedUpload kA{.sessionId = "S1",
                        .fileId = "a",
                        .fileName = "a.txt",
                        .desiredName = "a.txt",
                        .destinationDirectory = "/dest",
                        .size = 5};

std::vector<Case> cases() {
  const Refused noPermission{Status::forbidden, "Invalid token"};
  auto withoutSessionId = Case{.name = "v1 needs no session id", .sessionId = std::nullopt,
                               .mode = ApiVersion::v1, .expected = kA};
  auto negative = kA;
  negative.fileId = "neg";
  negative.fileName = "dir/neg.bin";
  negative.desiredName = "dir/neg.bin";
  negative.size = std::nullopt;
  return {
      {.name = "accepted", .expected = kA},
      withoutSessionId,
      {.name = "v1 ignores a wrong session id", .sessionId = "S2", .mode = ApiVersion::v1,
       .expected = kA},
      {.name = "size below zero", .fileId = "neg", .expected = negative},
      {.name = "no session", .session = SessionKind::none,
       .expected = Refused{Status::conflict, "No session"}},
      {.name = "session not accepted yet", .session = SessionKind::waiting,
       .expected = Refused{Status::conflict, "Recipient is in wrong state"}},
      {.name = "another address", .ip = "10.0.0.6",
       .expected = Refused{Status::forbidden, "Invalid IP address: 10.0.0.6"}},
      {.name = "another address before the state", .session = SessionKind::waiting,
       .ip = "10.0.0.6", .expected = Refused{Status::forbidden, "Invalid IP address: 10.0.0.6"}},
      {.name = "no file id", .fileId = std::nullopt,
       .expected = Refused{Status::bad_request, "Missing parameters"}},
      {.name = "no token", .token = Token::none,
       .expected = Refused{Status::bad_request, "Missing parameters"}},
      {.name = "v2 without session id", .sessionId = std::nullopt,
       .expected = Refused{Status::bad_request, "Missing parameters"}},
      {.name = "wrong session id", .sessionId = "S2",
       .expected = Refused{Status::forbidden, "Invalid session id"}},
      {.name = "unknown file id", .fileId = "nope", .expected = noPermission},
      {.name = "another file's token", .token = Token::other, .expected = noPermission},
      {.name = "made-up token", .token = Token::madeUp, .expected = noPermission},
      {.name = "file already finished", .fileId = "done", .expected = noPermission},
      {.name = "skipped file", .fileId = "vc", .expected = noPermission},
  };
}

TEST(UploadAdmission, FromTheSessionTheQueryAndThePeersAddress) {
  const Sessions sessions;
  for (const auto& test : cases()) {
    SCOPED_TRACE(test.name);
    const ReceiveSessionState* session = test.session == SessionKind::none ? nullptr
                                         : test.session == SessionKind::waiting
                                             ? sessions.waiting()
                                             : sessions.sending();
    UploadQuery query{.sessionId = test.sessionId, .fileId = test.fileId, .token = std::nullopt};
    switch (test.token) {
      case Token::own:
        // The finished file's token as it was before its upload took it.
        query.token = test.fileId == "done" ? sessions.tokenOfDone
                                            : sessions.token(test.fileId.value_or("a"));
        break;
      case Token::other: query.token = sessions.token("neg"); break;
      case Token::none: break;
      case Token::madeUp: query.token = "00000000-0000-4000-8000-000000000000"; break;
    }
    if (const auto* accepted = std::get_if<AcceptedUpload>(&test.expected)) {
      EXPECT_EQ(admitUpload(session, query, test.ip, test.mode), *accepted);
      continue;
    }
    const auto& refused = std::get<Refused>(test.expected);
    try {
      admitUpload(session, query, test.ip, test.mode);
      ADD_FAILURE() << "let in";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), refused.status);
      EXPECT_EQ(std::string(error.what()), refused.message);
    }
  }
}

}  // namespace
}  // namespace skiffline::testing
