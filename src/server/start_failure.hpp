#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Why the server could not start, in words a user can act on: what went wrong, who holds the
// port where that can be read, and what to do about it.
namespace skiffline {

struct StartFailure {
  enum class Kind { portTaken, permission, other };
  Kind kind = Kind::other;
  // One sentence: "Port 53317 is taken by nc (process 4242)."
  std::string cause;
  // What to do: "Quit that program, then start Skiffline again."
  std::string remedy;
};

// Explains the failure of a server start on TCP `port`.
StartFailure explainStartFailure(std::exception_ptr failure, std::uint16_t port);

}  // namespace skiffline
