#pragma once

#include "transfers/transfers_service.hpp"
#include "web_send/web_share.hpp"

namespace skiffline {

// Each file a browser downloads from what this device shares shows among the transfers as an
// outgoing transfer of its own, to the browser's address, named by the browser it said it was.
// Both must live as long as the core; core thread.
void followBrowserDownloads(WebShare& share, TransfersService& transfers);

// The id of the transfer that shows download number `download`.
std::string browserDownloadTransferId(std::uint64_t download);

}  // namespace skiffline
