#include "server/start_failure.hpp"

#include <cerrno>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "util/exception_text.hpp"
#include "util/port_owners.hpp"

namespace skiffline {
namespace {

// The system's error number behind the failure, or 0.
int errorNumberOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code().category() == boost::system::system_category() ||
                   error.code().category() == boost::system::generic_category()
               ? error.code().value()
               : 0;
  } catch (const std::system_error& error) {
    return error.code().value();
  } catch (...) {
  }
  return 0;
}

std::string holders(const std::vector<PortOwner>& owners, bool& bySkiffline) {
  std::string text;
  bySkiffline = false;
  for (const auto& owner : owners) {
    if (!text.empty()) text += ", ";
    text += describeOwner(owner);
    bySkiffline = bySkiffline || isSkiffline(owner);
  }
  return text;
}

StartFailure portTaken(std::uint16_t port) {
  const auto number = std::to_string(port);
  bool bySkiffline = false;
  const auto owners = portOwners(PortProtocol::tcp, port);
  const auto who = owners.empty() ? std::string() : holders(owners, bySkiffline);
  StartFailure failure;
  failure.kind = StartFailure::Kind::portTaken;
  failure.cause = "Port " + number + " is taken by " +
                  (who.empty() ? std::string("another program") : who) + ".";
  failure.remedy =
      bySkiffline
          ? "Another copy of Skiffline already receives here (its window, skiffline --headless "
            "or the user unit: systemctl --user stop skiffline). Stop it, then start Skiffline "
            "again."
          : "Quit that program, or make it use another port, then start Skiffline again.";
  return failure;
}

}  // namespace

StartFailure explainStartFailure(std::exception_ptr failure, std::uint16_t port) {
  const int number = errorNumberOf(failure);
  if (number == EADDRINUSE) return portTaken(port);
  if (number == EACCES || number == EPERM) {
    return {.kind = StartFailure::Kind::permission,
            .cause = "This device may not open port " + std::to_string(port) +
                     " (permission denied).",
            .remedy = "A security policy of this system forbids it: ask its administrator to "
                      "let Skiffline listen on TCP port " + std::to_string(port) + "."};
  }
  return {.kind = StartFailure::Kind::other,
          .cause = "The server could not start: " + describeException(failure) + ".",
          .remedy = "Start Skiffline again; if it fails again, run skiffline doctor in a "
                    "terminal."};
}

}  // namespace skiffline
