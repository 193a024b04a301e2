#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "skiffline_core/model/device.hpp"

namespace skiffline {

// A route of the transfer protocol, known under one path per protocol version. Only the
// register route is called from this side; the receive side serves the same paths.
class ApiRoute {
 public:
  // `register` is a keyword, hence the trailing underscore; the route's name stays "register".
  static const ApiRoute register_;

  std::string_view name() const { return _name; }
  std::string_view v1Path() const { return _v1Path; }
  std::string_view v2Path() const { return _v2Path; }

  // The full URL of this route on a peer: scheme from its protocol, the version 1 path only
  // for version "1.0", the address exactly as the peer gave it (never bracketed), its port.
  std::string target(const Device& device) const;

  // "ApiRoute." followed by the member's name.
  std::string toString() const;

  friend bool operator==(const ApiRoute& a, const ApiRoute& b) { return a._name == b._name; }

 private:
  constexpr ApiRoute(std::string_view name, std::string_view v1Path, std::string_view v2Path)
      : _name(name), _v1Path(v1Path), _v2Path(v2Path) {}

  std::string_view _name;
  std::string_view _v1Path;
  std::string_view _v2Path;
};

inline constexpr ApiRoute ApiRoute::register_{"register", "/api/skiffline/v1/register",
                                              "/api/skiffline/v2/register"};

std::ostream& operator<<(std::ostream& out, const ApiRoute& route);

}  // namespace skiffline
