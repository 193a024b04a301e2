#include "client/send_failure_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>

#include "util/exception_text.hpp"

namespace skiffline {

namespace asio = boost::asio;

std::string filesText(std::size_t files) {
  return std::to_string(files) + (files == 1 ? " file" : " files");
}

std::optional<std::string> messageOf(const std::string& body) {
  boost::system::error_code ec;
  const auto json = boost::json::parse(body, ec);
  if (ec || !json.is_object()) return std::nullopt;
  const auto* message = json.as_object().if_contains("message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return std::string(message->as_string());
}

std::string failedAnswerText(const PeerAnswer& answer) {
  return messageOf(answer.body).value_or("The device answered " + std::to_string(answer.status));
}

std::string unreachableText(const std::exception_ptr& error, std::size_t files) {
  try {
    std::rethrow_exception(error);
  } catch (const BodyNotSent&) {
    return "The device closed the connection while the offer (" + filesText(files) +
           ") was sent: it may be too large for the device";
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::timed_out) return "The device did not answer";
    return "Could not reach the device: " + e.code().message();
  } catch (...) {
    return "Could not reach the device: " + describeException(error);
  }
}

}  // namespace skiffline
