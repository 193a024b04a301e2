#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/dto/info_register_dto.hpp"
#include "model/state/file_table.hpp"
#include "receive/offer_budget.hpp"
#include "server/http/request.hpp"

namespace skiffline {

// One session offers at most this many files; a bigger offer is answered 413.
inline constexpr std::size_t kMaxFilesPerSession = 100'000;
// A prepare body longer than this is answered 413. It is decoded as it arrives and never held
// as text, so the limit is not what an offer costs (the offer budget bounds that): it only has
// to let through every offer of kMaxFilesPerSession files a sender may make. Our own sender
// writes about 150 bytes a file besides its name, so this takes names of 500 bytes on average.
inline constexpr std::size_t kPrepareBodyLimit = 64 * 1024 * 1024;
// A prepare body must be complete this long after its request began: one that trickles just
// above the least progress would hold its files for hours. The longest body takes about this
// long at 10 Mbit/s.
inline constexpr std::chrono::seconds kPrepareBodyTimeout{60};
// What offers being read may hold, from one address and from all together: one address one
// offer at its largest, all four offers of the most files or two of the longest bodies.
inline constexpr OfferBudget::Limits kOfferLimits{
    .perAddress = {.files = kMaxFilesPerSession, .bytes = kPrepareBodyLimit},
    .all = {.files = 4 * kMaxFilesPerSession, .bytes = 2 * kPrepareBodyLimit}};
// Why a file under a version-control folder was not accepted.
inline constexpr std::string_view kVersionControlReason =
    "Not accepted: it is in a version-control folder, whose settings can run commands";

// The files of a prepare request as its body arrives, each kept as the session will hold it.
struct OfferedFiles {
  FileTable files;
  std::size_t entries = 0;  // in the request, those beyond the limit too
};
struct Offer {
  OfferedFiles offered;
  InfoRegisterDto info;
};

// The body of a prepare request, decoded as it arrives: within `timeout` and `budget`, else
// refused (the budget's refusal is the busy answer).
boost::asio::awaitable<Offer> readOffer(http::Request& request, OfferBudget& budget,
                                        std::chrono::steady_clock::duration timeout);

}  // namespace skiffline
