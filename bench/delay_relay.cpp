// A TCP relay that holds every chunk it passes on for a fixed time, each way: the stand-in for
// a link with a longer round trip (Wi-Fi, a far router) on a kernel without netem. Every
// connection accepted on a listening port is joined to its target; what one side sends
// reaches the other `delay` after it arrived, in order, so a request and its answer cost
// 2 x delay more, and bulk throughput is what the relay itself can move. The TCP handshake is
// not delayed (the relay answers it): a new connection costs one round trip less than on a
// real slow link. Used by e2e_bench.sh, in a namespace of its own between sender and receiver.
//
//   skiffline_delay_relay --bind 10.213.27.5 --delay-us 1000 2222=10.213.27.2:22 ...
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One read; what a kernel hands out at once on a fast link.
constexpr std::size_t kChunkBytes = 64 * 1024;
// Bytes held per direction before the relay stops reading: a fast sender cannot fill memory.
constexpr std::size_t kMaxHeldBytes = 8 * 1024 * 1024;

struct Route {
  std::uint16_t listenPort;
  tcp::endpoint target;
};

struct Arguments {
  std::string bind;
  std::chrono::microseconds delay{1000};
  std::vector<Route> routes;
};

[[noreturn]] void usage() {
  std::cerr << "usage: skiffline_delay_relay --bind ADDRESS --delay-us N PORT=ADDRESS:PORT...\n";
  std::exit(2);
}

Route parseRoute(std::string_view text) {
  const auto equals = text.find('=');
  const auto colon = text.rfind(':');
  if (equals == std::string_view::npos || colon == std::string_view::npos || colon < equals)
    usage();
  const auto port = [](std::string_view digits) {
    const long value = std::strtol(std::string(digits).c_str(), nullptr, 10);
    if (value <= 0 || value > 65535) usage();
    return static_cast<std::uint16_t>(value);
  };
  return Route{port(text.substr(0, equals)),
               tcp::endpoint(asio::ip::make_address(text.substr(equals + 1, colon - equals - 1)),
                             port(text.substr(colon + 1)))};
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--bind" && i + 1 < argc) {
      arguments.bind = argv[++i];
    } else if (name == "--delay-us" && i + 1 < argc) {
      arguments.delay = std::chrono::microseconds(std::strtol(argv[++i], nullptr, 10));
    } else {
      arguments.routes.push_back(parseRoute(name));
    }
  }
  if (arguments.bind.empty() || arguments.routes.empty() || arguments.delay.count() < 0) usage();
  return arguments;
}

// One direction of a relayed connection: a reader that stamps each chunk with the time it may
// leave, and a writer that sends the chunks in order once their time has come.
class Direction {
 public:
  Direction(tcp::socket& from, tcp::socket& to, std::chrono::microseconds delay)
      : _from(from), _to(to), _delay(delay), _wake(from.get_executor()) {}

  asio::awaitable<void> read() {
    for (;;) {
      while (_heldBytes >= kMaxHeldBytes && !_done) co_await sleep();
      std::vector<char> chunk(kChunkBytes);
      auto [ec, n] = co_await _from.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) break;
      chunk.resize(n);
      _heldBytes += n;
      _held.push_back({Clock::now() + _delay, std::move(chunk)});
      _wake.cancel();
    }
    _ended = true;
    _wake.cancel();
  }

  asio::awaitable<void> write() {
    for (;;) {
      if (_held.empty()) {
        if (_ended) break;
        co_await sleep();
        continue;
      }
      auto& front = _held.front();
      if (Clock::now() < front.due) {
        asio::steady_timer due(_to.get_executor(), front.due);
        co_await due.async_wait(kTuple);
      }
      auto [ec, n] = co_await asio::async_write(_to, asio::buffer(front.bytes), kTuple);
      if (ec) {
        // The far side is gone: so is the connection, both ways.
        boost::system::error_code ignored;
        _from.close(ignored);
        _to.close(ignored);
        break;
      }
      _heldBytes -= front.bytes.size();
      _held.pop_front();
      _wake.cancel();
    }
    _done = true;
    boost::system::error_code ignored;
    // The other side sees the end only after the last held chunk, as it would on a real link.
    _to.shutdown(tcp::socket::shutdown_send, ignored);
    _wake.cancel();
  }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<char> bytes;
  };

  asio::awaitable<void> sleep() {
    _wake.expires_at(Clock::time_point::max());
    co_await _wake.async_wait(kTuple);
  }

  tcp::socket& _from;
  tcp::socket& _to;
  std::chrono::microseconds _delay;
  asio::steady_timer _wake;
  std::deque<Held> _held;
  std::size_t _heldBytes = 0;
  bool _ended = false;
  bool _done = false;
};

void logError(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "delay relay: " << e.what() << std::endl;
  }
}

asio::awaitable<void> relay(tcp::socket client, tcp::endpoint target,
                            std::chrono::microseconds delay) {
  tcp::socket server(client.get_executor());
  auto [ec] = co_await server.async_connect(target, kTuple);
  if (ec) co_return;
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  auto up = std::make_shared<Direction>(client, server, delay);
  auto down = std::make_shared<Direction>(server, client, delay);
  auto executor = client.get_executor();
  // The four loops end on their own once both sides have closed; the sockets outlive them
  // because this frame waits for the last.
  auto pending = std::make_shared<int>(4);
  asio::steady_timer allDone(executor, Clock::time_point::max());
  const auto finished = [pending, &allDone](std::exception_ptr error) {
    logError(error);
    if (--*pending == 0) allDone.cancel();
  };
  asio::co_spawn(executor, up->read(), finished);
  asio::co_spawn(executor, up->write(), finished);
  asio::co_spawn(executor, down->read(), finished);
  asio::co_spawn(executor, down->write(), finished);
  while (*pending > 0) co_await allDone.async_wait(kTuple);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, tcp::endpoint target,
                             std::chrono::microseconds delay) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), relay(std::move(client), target, delay), logError);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  asio::io_context context{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (const auto& route : arguments.routes) {
    acceptors.push_back(std::make_unique<tcp::acceptor>(
        context, tcp::endpoint(asio::ip::make_address(arguments.bind), route.listenPort)));
    asio::co_spawn(context, listen(*acceptors.back(), route.target, arguments.delay), logError);
  }
  asio::signal_set stop(context, SIGTERM, SIGINT);
  stop.async_wait([&context](boost::system::error_code, int) { context.stop(); });
  std::cout << "ready" << std::endl;
  context.run();
}
