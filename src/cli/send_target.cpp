#include "cli/send_target.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/address_target.hpp"
#include "app/nearby_devices_route.hpp"
#include "model/mapping/mapping.hpp"
#include "util/log_safe.hpp"

namespace skiffline::cli {
namespace {

namespace asio = boost::asio;

// Shared with the question to the Skiffline beside us, which may end after the search does.
struct Search {
  Search(asio::any_io_executor executor, std::chrono::seconds wait, std::string wanted)
      : timer(executor, wait), wanted(std::move(wanted)) {}
  asio::steady_timer timer;
  std::string wanted;
  std::optional<Device> found;
  void look(const std::vector<Device>& heard);
};

asio::awaitable<void> lookBeside(std::shared_ptr<Search> search,
                                 std::function<asio::awaitable<std::vector<Device>>()> beside) {
  const auto heard = co_await beside();
  search->look(heard);
}

bool sameButForCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<SendTarget> addressTarget(const std::string& text) {
  return skiffline::addressTarget(text);
}

bool looksLikeAddress(std::string_view text) {
  if (text.empty()) return false;
  const bool dotted = text.find_first_not_of("0123456789.:") == std::string_view::npos &&
                      text.find('.') != std::string_view::npos;
  const bool bracketed = text.starts_with('[');
  // At least two colons, so that "dead:beef", hex digits throughout, can still be an alias.
  const bool hexWithColons = text.find_first_not_of("0123456789abcdefABCDEF:.[]") ==
                                 std::string_view::npos &&
                             std::count(text.begin(), text.end(), ':') >= 2;
  // "host:port", where the host may be anything: an alias never ends in a colon and digits.
  const auto colon = text.rfind(':');
  const bool withPort = colon != std::string_view::npos && colon + 1 < text.size() &&
                        text.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
  return dotted || bracketed || hexWithColons || withPort;
}

std::optional<Device> deviceNamed(const std::vector<Device>& heard, std::string_view wanted) {
  for (const auto& device : heard) {
    if (device.alias == wanted) return device;
  }
  // With "Den" and "DEN" heard, "den" counts 2 and names neither, while "DEN" was already returned
  // by the exact pass above.
  if (countNamedLike(heard, wanted) != 1) return std::nullopt;
  for (const auto& device : heard) {
    if (sameButForCase(device.alias, wanted)) return device;
  }
  return std::nullopt;
}

void Search::look(const std::vector<Device>& heard) {
  if (found) return;
  found = deviceNamed(heard, wanted);
  if (found) timer.cancel();
}

std::size_t countNamedLike(const std::vector<Device>& heard, std::string_view wanted) {
  return static_cast<std::size_t>(std::count_if(heard.begin(), heard.end(), [&](const Device& d) {
    return sameButForCase(d.alias, wanted);
  }));
}

asio::awaitable<std::vector<Device>> devicesHeardBeside(HttpClient client, std::uint16_t port) {
  std::vector<Device> heard;
  try {
    const auto answer = co_await client.postJson(
        "https://127.0.0.1:" + std::to_string(port) + std::string(kNearbyDevicesPath),
        boost::json::object{});
    if (answer.json && answer.json->is_array())
      for (const auto& each : answer.json->as_array()) heard.push_back(fromJson<Device>(each));
  } catch (const std::exception&) {
    // No Skiffline beside us, or one that does not know the question: we listen on our own.
  }
  co_return heard;
}

asio::awaitable<std::vector<Device>> devicesHeardBesideBut(HttpClient client, std::uint16_t port,
                                                           std::string own) {
  auto heard = co_await devicesHeardBeside(std::move(client), port);
  std::erase_if(heard, [&own](const Device& device) { return device.fingerprint == own; });
  co_return heard;
}

asio::awaitable<std::optional<Device>> findByAlias(
    SkifflineController& controller, std::string wanted, std::chrono::seconds wait,
    std::function<asio::awaitable<std::vector<Device>>()> beside) {
  const auto executor = co_await asio::this_coro::executor;
  const auto search = std::make_shared<Search>(executor, wait, std::move(wanted));
  auto& devices = controller.devices();
  // Looked up in the list as it is after each change: a case-blind match must be the only one.
  const auto id =
      devices.observe([search, &devices](const auto&) { search->look(devices.items()); });
  search->look(devices.items());
  if (!search->found && beside) {
    asio::co_spawn(executor, lookBeside(search, std::move(beside)), asio::detached);
  }
  if (!search->found) co_await search->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  devices.unobserve(id);
  co_return search->found;
}

std::string aliasesHeard(const std::vector<Device>& heard) {
  if (heard.empty()) return "none";
  std::string text;
  for (const auto& device : heard) text += (text.empty() ? "" : ", ") + logSafe(device.alias);
  return text;
}

}  // namespace skiffline::cli
