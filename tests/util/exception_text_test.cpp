// What an exception says to a person: the words, never where in a library's sources it was
// raised.

#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "util/exception_text.hpp"

namespace skiffline {
namespace {

std::string textOf(const auto& thrown) {
  try {
    throw thrown;
  } catch (...) {
    return describeException(std::current_exception());
  }
}

TEST(ExceptionText, IsTheWordsAlone) {
  static constexpr boost::source_location kWhere = BOOST_CURRENT_LOCATION;
  const boost::system::error_code unreachable(boost::asio::error::network_unreachable, &kWhere);
  EXPECT_EQ(textOf(boost::system::system_error(unreachable)), "Network is unreachable");
  EXPECT_EQ(textOf(boost::system::system_error(unreachable, "connect")),
            "connect: Network is unreachable");
  EXPECT_EQ(textOf(boost::system::system_error(boost::asio::error::connection_refused)),
            "Connection refused");
  EXPECT_EQ(textOf(std::runtime_error("The device did not answer [in words]")),
            "The device did not answer [in words]");
  EXPECT_EQ(textOf(42), "unknown error (not a std::exception)");
}

}  // namespace
}  // namespace skiffline
