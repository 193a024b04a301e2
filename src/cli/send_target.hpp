#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/file_sender.hpp"
#include "client/http_client.hpp"
#include "controller/skiffline_controller.hpp"
#include "model/device.hpp"

// What `skiffline send --to` names: an address, or the alias of a device heard.
namespace skiffline::cli {

// "10.0.0.5", "10.0.0.5:53317", "fe80::1", "[fe80::1]:53317"; none when it is no address.
std::optional<SendTarget> addressTarget(const std::string& text);

// A text made of what addresses are made of ("300.1.1.1", "10.0.0.5:99999", "[fe80::1"), which
// no one means as an alias: a typo, to be told at once rather than looked for.
bool looksLikeAddress(std::string_view text);

// The device among `heard` that `wanted` names: the one with exactly that alias, else the one
// alias equal to it but for case, when there is exactly one such; none otherwise.
std::optional<Device> deviceNamed(const std::vector<Device>& heard, std::string_view wanted);

// The devices heard whose alias equals `wanted` but for case.
std::size_t countNamedLike(const std::vector<Device>& heard, std::string_view wanted);

// The devices heard by the Skiffline that holds `port` on this machine, asked over loopback;
// none when no Skiffline answers there. Peers answer our announcement at that port of this
// address, so with a receiver running beside us they answer it, not us.
boost::asio::awaitable<std::vector<Device>> devicesHeardBeside(HttpClient client,
                                                               std::uint16_t port);
// The same less the device of fingerprint `own`: the one beside us heard our announcement too.
boost::asio::awaitable<std::vector<Device>> devicesHeardBesideBut(HttpClient client,
                                                                  std::uint16_t port,
                                                                  std::string own);

// Listens (the core announced itself, asking to be answered, as it started) until the device
// named `wanted` is heard, by us or by the Skiffline beside us (`beside`, asked once at the
// start), or `wait` is over. Core thread.
boost::asio::awaitable<std::optional<Device>> findByAlias(
    SkifflineController& controller, std::string wanted, std::chrono::seconds wait,
    std::function<boost::asio::awaitable<std::vector<Device>>()> beside = {});

// The aliases heard, escaped for a terminal: "A, B" or "none".
std::string aliasesHeard(const std::vector<Device>& heard);

}  // namespace skiffline::cli
