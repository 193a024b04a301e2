#include "receive/tokens_answer.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "server/http/http_error.hpp"
#include "server/json_body.hpp"
#include "server/server_utils.hpp"
#include "util/loop_turns.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using http::Status;

// The answer to an accepted offer: each file's token by its id (v1), with the session id (v2).
// Written as text straight from the session's files, a piece at a time: the answer to an offer of
// 100,000 files is 8 MB, as much as the session's own record of them.
// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
class TokensText {
 public:
  TokensText(ApiVersion mode, const std::string& sessionId, FileTable files)
      : _files(std::move(files)) {
    if (mode == ApiVersion::v1) {
      _piece = "{";
      _end = "}";
    } else {
      _piece = R"({"sessionId":)";
      appendJsonText(_piece, sessionId);
      _piece += R"(,"files":{)";
      _end = "}}";
    }
  }

  // The next piece, empty once all was given.
  std::string_view next() {
    if (_done) return {};
    if (_given) _piece.clear();
    _given = true;
    while (_position < _files.size() && _piece.size() < kPieceBytes) {
      const auto file = _files.at(_position++);
      const auto token = file.token();
      if (!token) continue;
      if (!std::exchange(_first, false)) _piece += ',';
      appendJsonText(_piece, file.id());
      _piece += ':';
      appendJsonText(_piece, *token);
    }
    if (_position == _files.size()) {
      _piece += _end;
      _done = true;
    }
    return _piece;
  }

 private:
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  FileTable _files;  // as the answer was made: the session's later changes are not in it
  std::size_t _position = 0;
  std::string _piece;
  std::string _end;
  bool _first = true;
  bool _given = false;
  bool _done = false;
};
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// Measured by making it once, a turn of the loop at a time: for 100,000 files that is some
// 15 ms of work. The table is the session's as it was when accepted, whatever comes meanwhile.
}  // namespace

asio::awaitable<http::Response> tokensAnswer(ApiVersion mode, std::string sessionId,
                                             FileTable files) {
  constexpr auto kOk = static_cast<unsigned>(Status::ok);
  TokensText text(mode, sessionId, files);
  std::string first(text.next());
  auto piece = text.next();
  if (piece.empty()) co_return http::Response::text(kOk, std::move(first), kJsonContentType);
  // Its length goes ahead of it.
  http::PiecesBody pieces{.length = first.size(), .ascii = http::isAscii(first), .next = {}};
  LoopTurns turns;
  for (; !piece.empty(); piece = text.next()) {
    pieces.length += piece.size();
    pieces.ascii = pieces.ascii && http::isAscii(piece);
    co_await turns.afterStep();
  }
  pieces.next = [text = std::make_shared<TokensText>(mode, sessionId, std::move(files))] {
    return text->next();
  };
  co_return http::Response::pieces(kOk, std::move(pieces), kJsonContentType);
}

}  // namespace skiffline
