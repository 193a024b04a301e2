#pragma once

#include <exception>
#include <string>

namespace skiffline {

// The text of an exception: what() of a std::exception, a fixed text for anything else.
std::string describeException(const std::exception_ptr& error);

}  // namespace skiffline
