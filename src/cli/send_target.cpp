#include "cli/send_target.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/address_target.hpp"
#include "util/log_safe.hpp"

namespace skiffline::cli {
namespace {

namespace asio = boost::asio;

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
  if (countNamedLike(heard, wanted) != 1) return std::nullopt;
  for (const auto& device : heard) {
    if (sameButForCase(device.alias, wanted)) return device;
  }
  return std::nullopt;
}

std::size_t countNamedLike(const std::vector<Device>& heard, std::string_view wanted) {
  return static_cast<std::size_t>(std::count_if(heard.begin(), heard.end(), [&](const Device& d) {
    return sameButForCase(d.alias, wanted);
  }));
}

asio::awaitable<std::optional<Device>> findByAlias(SkifflineController& controller,
                                                   std::string wanted, std::chrono::seconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  std::optional<Device> found;
  const auto look = [&](const std::vector<Device>& heard) {
    if (found) return;
    found = deviceNamed(heard, wanted);
    if (found) timer.cancel();
  };
  auto& devices = controller.devices();
  // Looked up in the list as it is after each change: a case-blind match must be the only one.
  const auto id = devices.observe([&](const auto&) { look(devices.items()); });
  look(devices.items());
  if (!found) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  devices.unobserve(id);
  co_return found;
}

std::string aliasesHeard(const std::vector<Device>& heard) {
  if (heard.empty()) return "none";
  std::string text;
  for (const auto& device : heard) text += (text.empty() ? "" : ", ") + logSafe(device.alias);
  return text;
}

}  // namespace skiffline::cli
