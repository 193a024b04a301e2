#pragma once

#include <exception>
#include <string>

namespace skiffline {

// The text of an exception in words: the message of a Boost system error (without where it was
// raised), what() of any other std::exception, a fixed text for anything else.
std::string describeException(const std::exception_ptr& error);

}  // namespace skiffline
