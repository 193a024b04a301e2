#include "server/http/connection.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "security/key_proof.hpp"
#include "server/http/body_errors.hpp"
#include "server/http/body_reader.hpp"
#include "server/http/handler_error_report.hpp"
#include "server/http/http_error.hpp"
#include "server/http/message_reader.hpp"
#include "server/http/response_writer.hpp"
#include "server/http/stream_types.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The layer's own answers, plain text as peers have always seen them.
const HttpError kBadRequest(Status::bad_request, "Bad Request", HttpError::Form::plainText);
const HttpError kInternalServerError(Status::internal_server_error, "Internal Server Error",
                                     HttpError::Form::plainText);

// The header could be read but not understood: the peer gets 400. Everything else that ends a
// header read (end of stream, reset, time-out) just ends the connection.
bool isMalformedRequest(const boost::system::error_code& ec) {
  static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == httpCategory && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

bool asksToClose(const Response& response) {
  auto it = response.headers.find(bhttp::field::connection);
  return it != response.headers.end() && beast::iequals(it->value(), "close");
}

}  // namespace

class Connection {
 public:
  Connection(std::shared_ptr<ServerShared> shared, asio::ip::tcp::socket socket,
             TlsStream::Mode mode)
      : _shared(std::move(shared)),
        _remoteIp(remoteAddressOf(socket)),
        _stream(std::move(socket), _shared->tls.native_handle(), mode),
        _deadline(this->socket(), [this] { return _stream.wakeForWhatHasCome(); }),
        _body(_stream, _buffer, _deadline, _shared->options),
        _order(++_shared->accepted) {
    _shared->connections.insert(this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { _shared->connections.erase(this); }

  asio::awaitable<void> run();
  void abort() { closeSocket(); }
  bool servingRequest() const { return _servingRequest; }
  std::uint64_t order() const { return _order; }

 private:
  enum class Next { keepAlive, closeGracefully, closeLingering, closeNow };

  static std::string remoteAddressOf(const asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
  }

  asio::ip::tcp::socket& socket() { return _stream.socket(); }
  void closeSocket() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
  const ServerOptions& options() const { return _shared->options; }

  asio::awaitable<bool> handshake();
  asio::awaitable<bool> awaitNextRequest();
  asio::awaitable<Next> serveRequest();
  asio::awaitable<Next> answer(Request& request, Response response, bool closeAfter);
  asio::awaitable<Response> callHandler(Request& request, bool& closeAfter);
  asio::awaitable<Next> answerLayerError(const HttpError& error);
  asio::awaitable<void> close(Next how);
  asio::awaitable<void> lingerAndClose();

  std::shared_ptr<ServerShared> _shared;
  std::string _remoteIp;
  std::string _channelBinding;
  TlsStream _stream;
  Deadline _deadline;
  beast::flat_buffer _buffer;
  std::optional<RequestParser> _parser;
  BodyReader _body;
  std::uint64_t _order;
  // From a complete request header until its answer is written.
  bool _servingRequest = false;
};

asio::awaitable<void> Connection::run() {
  if (!co_await handshake()) {
    co_await close(Next::closeNow);
    co_return;
  }
  _buffer.reserve(kReadBufferBytes);
  Next next = co_await serveRequest();
  _servingRequest = false;
  while (next == Next::keepAlive) {
    if (!co_await awaitNextRequest()) {
      next = Next::closeNow;
      break;
    }
    next = co_await serveRequest();
    _servingRequest = false;
  }
  co_await close(next);
}

asio::awaitable<bool> Connection::handshake() {
  _deadline.expiresAfter(options().handshakeTimeout);
  // The budget is spent when the peer's hello has come, just before the dear part (our
  // signature): a connection that only sits there costs a descriptor, which the connection
  // caps bound, and must not use up the handshakes of the peers that do speak.
  auto [waited] = co_await _stream.socket().async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  if (waited) {
    _deadline.expiresNever();
    co_return false;
  }
  if (!_shared->handshakes.admit(_stream.socket(), _remoteIp)) {
    _deadline.expiresNever();
    log::server()->debug("Too many handshakes from {}; closing the connection before its own",
                         _remoteIp);
    co_return false;
  }
  auto ec = co_await _stream.handshake();
  _deadline.expiresNever();
  if (ec) log::server()->debug("TLS handshake with {} failed: {}", _remoteIp, ec.message());
  if (!ec) _channelBinding = channelBinding(_stream.ssl());
  co_return !ec;
}

// Between requests the peer may stay silent for the idle time; once it starts a request, the
// header must follow within the header time.
asio::awaitable<bool> Connection::awaitNextRequest() {
  if (_buffer.size() > 0) co_return true;
  _deadline.expiresAfter(options().idleTimeout);
  // Wait first: the next request is rarely there yet, and a read would only find that out.
  boost::system::error_code ec;
  std::size_t n = 0;
  for (;;) {
    ec = co_await _stream.waitReadable();
    if (ec) break;
    n = _stream.readNow(_buffer.prepare(kReadBufferBytes), ec);
    // Would block: only part of a record came, or a record that carried no request bytes.
    if (ec != asio::error::would_block) break;
  }
  _deadline.expiresNever();
  if (ec) {
    log::server()->debug("Connection from {} ends between requests: {}", _remoteIp, ec.message());
    co_return false;
  }
  _buffer.commit(n);
  co_return true;
}

asio::awaitable<Connection::Next> Connection::serveRequest() {
  _parser.emplace();
  _parser->header_limit(kMaxHeaderBytes);
  _parser->body_limit(boost::none);  // handlers bound what they read themselves
  _deadline.expiresAfter(options().headerTimeout);
  auto ec = co_await readRequestHeader(_stream, _buffer, *_parser);
  _deadline.expiresNever();
  if (ec) {
    if (isMalformedRequest(ec)) {
      log::server()->warn("Bad request from {}: {}", _remoteIp, ec.message());
      co_return co_await answerLayerError(kBadRequest);
    }
    log::server()->debug("No request from {}: {}", _remoteIp, ec.message());
    co_return Next::closeNow;
  }
  const auto& head = _parser->get();
  _servingRequest = true;
  _body.begin(*_parser);
  std::optional<Request> request;
  const HttpError* failure = nullptr;
  try {
    request.emplace(std::string(head.method_string()), std::string(head.target()),
                    static_cast<const bhttp::fields&>(head), _remoteIp, _body);
    request->setChannelBinding(_channelBinding);
  } catch (const std::invalid_argument& e) {
    // The refused target is the peer's text, up to the whole header limit long.
    log::server()->warn("Bad request from {}: {}", _remoteIp, logSafe(e.what()));
    failure = &kBadRequest;
  } catch (const std::exception& e) {
    log::server()->error("Cannot take the request from {}: {}", _remoteIp, logSafe(e.what()));
    failure = &kInternalServerError;
  }
  if (failure != nullptr) co_return co_await answerLayerError(*failure);

  bool closeAfter = false;
  Response response = co_await callHandler(*request, closeAfter);
  // Whatever the handler made of it, a body whose framing is not HTTP is the peer's error.
  if (_body.malformed()) co_return co_await answerLayerError(kBadRequest);
  co_return co_await answer(*request, std::move(response), closeAfter);
}

asio::awaitable<Connection::Next> Connection::answer(Request& request, Response response,
                                                     bool closeAfter) {
  const auto& head = _parser->get();
  AnswerContext context;
  context.version = head.version();
  context.headOnly = toUpperAscii(request.method()) == "HEAD";
  // Keep the connection only when the next request can be found: the body was read, or what
  // is left of it is small enough to skip.
  context.keepAlive =
      head.keep_alive() && !closeAfter && !asksToClose(response) && _body.mayDrain(kMaxDrainBytes);
  bool keepAlive = context.keepAlive;
  context.moreRequestsHere = keepAlive && (_buffer.size() > 0 || _stream.holdsUnread());
  bool reusable =
      co_await writeResponse(_stream, _deadline, std::move(response), context, options());
  if (!reusable || !keepAlive) {
    co_return (_body.finished() || _body.broken()) ? Next::closeGracefully : Next::closeLingering;
  }
  if (!co_await _body.drain(kMaxDrainBytes)) co_return Next::closeLingering;
  co_return Next::keepAlive;
}

// Where a handler's error becomes its answer; anything but an HttpError is the handler's fault.
asio::awaitable<Response> Connection::callHandler(Request& request, bool& closeAfter) {
  std::exception_ptr failure;
  try {
    co_return co_await _shared->router.dispatch(request);
  } catch (const HttpError& error) {
    closeAfter = error.closesConnection();
    co_return answerFor(error);
  } catch (const BodyError& error) {
    // The peer left, stalled or broke the framing: its doing, worth a line and no stack. The
    // answer stays the one it has always been (the framing's 400 replaces it later).
    _shared->departures.note(request, error.what());
    co_return answerFor(kInternalServerError);
  } catch (...) {
    failure = std::current_exception();
  }
  reportHandlerError(request, failure);
  co_return answerFor(kInternalServerError);
}

asio::awaitable<Connection::Next> Connection::answerLayerError(const HttpError& error) {
  AnswerContext context;
  context.keepAlive = false;
  co_await writeResponse(_stream, _deadline, answerFor(error), context, options());
  co_return Next::closeLingering;
}

asio::awaitable<void> Connection::close(Next how) {
  // Answers kept to go with later ones are owed whatever the reason for closing.
  _deadline.expiresAfter(kLingerTime);
  co_await _stream.flush();
  _deadline.expiresNever();
  if (how == Next::closeGracefully) {
    // close_notify, and a short wait for the peer's; many peers just drop the connection.
    _deadline.expiresAfter(kLingerTime);
    co_await _stream.shutdown();
  } else if (how == Next::closeLingering) {
    co_await lingerAndClose();
  }
  closeSocket();
}

// The peer may still be sending a body we will not read. Closing now would make the kernel
// answer those bytes with a reset, which can destroy our answer in the peer's receive queue.
// So: stop sending, then read and drop for a bounded time and amount.
asio::awaitable<void> Connection::lingerAndClose() {
  boost::system::error_code ignored;
  socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  _deadline.expiresAfter(kLingerTime);
  _buffer.clear();
  std::uint64_t dropped = 0;
  while (dropped < kMaxLingerBytes) {
    auto [ec, n] = co_await socket().async_read_some(_buffer.prepare(kReadBufferBytes), kTuple);
    if (ec) break;
    dropped += n;
  }
}

void abortConnection(Connection& connection) {
  connection.abort();
}

bool closeOldestWaitingConnection(ServerShared& shared) {
  Connection* oldest = nullptr;
  for (auto* connection : shared.connections) {
    if (connection->servingRequest()) continue;
    if (oldest == nullptr || connection->order() < oldest->order()) oldest = connection;
  }
  if (oldest == nullptr) return false;
  log::server()->debug("At the connection maximum; closing the oldest waiting connection");
  // Its loop ends at its next wait; until then it must not be picked again.
  shared.connections.erase(oldest);
  oldest->abort();
  return true;
}

asio::awaitable<void> serveConnection(std::shared_ptr<ServerShared> shared,
                                      asio::ip::tcp::socket socket) {
  Connection connection(std::move(shared), std::move(socket), TlsStream::Mode::tls);
  co_await connection.run();
}

#ifdef SKIFFLINE_BARE_STREAM
asio::awaitable<void> serveConnectionWithoutTls(std::shared_ptr<ServerShared> shared,
                                                asio::ip::tcp::socket socket) {
  Connection connection(std::move(shared), std::move(socket), TlsStream::Mode::bare);
  co_await connection.run();
}
#endif

}  // namespace skiffline::http::detail
