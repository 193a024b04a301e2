#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include <boost/system/system_error.hpp>

#include "client/peer_connection.hpp"

// Why a send, or a file of it, did not go: in the words the user reads.
namespace skiffline {

// The body of a request could not be written whole and no answer came: the peer closed on it.
class BodyNotSent : public boost::system::system_error {
 public:
  using boost::system::system_error::system_error;
};

std::string filesText(std::size_t files);

// The "message" of a peer's JSON answer, when it has one.
std::optional<std::string> messageOf(const std::string& body);

std::string failedAnswerText(const PeerAnswer& answer);

// Why an offer of `files` files got no answer.
std::string unreachableText(const std::exception_ptr& error, std::size_t files);

}  // namespace skiffline
