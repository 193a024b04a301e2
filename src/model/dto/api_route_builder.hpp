#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "model/device.hpp"

namespace skiffline {

// Which of the two route sets a request goes to.
enum class ApiVersion { v1, v2 };

// A route of the transfer protocol, known under one path per protocol version: the one home
// of the paths that the receive side serves and that calls to peers use.
class ApiRoute {
 public:
  static const ApiRoute info;
  // `register` is a keyword, hence the trailing underscore; the route's name stays "register".
  static const ApiRoute register_;
  // Version 1 calls it send-request, version 2 prepare-upload.
  static const ApiRoute prepareUpload;
  // Version 1 calls it send, version 2 upload.
  static const ApiRoute upload;
  static const ApiRoute cancel;
  static const ApiRoute show;
  // Browser downloads exist under version 2 only.
  static const ApiRoute prepareDownload;
  static const ApiRoute download;

  std::string_view name() const { return _name; }
  std::string_view v1Path() const { return _v1Path; }
  std::string_view v2Path() const { return _v2Path; }
  std::string_view path(ApiVersion version) const {
    return version == ApiVersion::v1 ? _v1Path : _v2Path;
  }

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

inline constexpr ApiRoute ApiRoute::info{"info", "/api/skiffline/v1/info",
                                         "/api/skiffline/v2/info"};
inline constexpr ApiRoute ApiRoute::register_{"register", "/api/skiffline/v1/register",
                                              "/api/skiffline/v2/register"};
inline constexpr ApiRoute ApiRoute::prepareUpload{"prepareUpload", "/api/skiffline/v1/send-request",
                                                  "/api/skiffline/v2/prepare-upload"};
inline constexpr ApiRoute ApiRoute::upload{"upload", "/api/skiffline/v1/send",
                                           "/api/skiffline/v2/upload"};
inline constexpr ApiRoute ApiRoute::cancel{"cancel", "/api/skiffline/v1/cancel",
                                           "/api/skiffline/v2/cancel"};
inline constexpr ApiRoute ApiRoute::show{"show", "/api/skiffline/v1/show",
                                         "/api/skiffline/v2/show"};
inline constexpr ApiRoute ApiRoute::prepareDownload{
    "prepareDownload", "/api/skiffline/v2/prepare-download", "/api/skiffline/v2/prepare-download"};
inline constexpr ApiRoute ApiRoute::download{"download", "/api/skiffline/v2/download",
                                             "/api/skiffline/v2/download"};

std::ostream& operator<<(std::ostream& out, const ApiRoute& route);

}  // namespace skiffline
