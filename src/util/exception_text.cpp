#include "util/exception_text.hpp"

#include <string>

#include <boost/system/system_error.hpp>

namespace skiffline {

std::string describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Its what() ends with the category, the code and where in Boost's sources it was raised
    // ("Network is unreachable [system:101 at /usr/include/boost/asio/...]"): the words alone.
    std::string text = e.what();
    const auto where = text.rfind(std::string(" [") + e.code().category().name() + ":");
    if (where != std::string::npos && text.ends_with(']')) text.erase(where);
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error (not a std::exception)";
  }
}

}  // namespace skiffline
