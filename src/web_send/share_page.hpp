#pragma once

#include <string>
#include <string_view>

#include "server/http/response.hpp"

// The page a browser on the network loads to download what this device shares, with its
// style and script; all three are compiled into the program (page/).
namespace skiffline {

extern const std::string_view kSharePageHtml;
extern const std::string_view kSharePageStyle;
extern const std::string_view kShareScript;

// The page of this device: its alias (as HTML text) where the page names it, its style inline.
std::string sharePage(std::string_view alias);

// The Content-Security-Policy the page and its script go with: the page's own script and its
// inline style (by its hash), requests to this device only; nothing else loads, nothing frames
// it.
const std::string& sharePagePolicy();

// The response with the page's policy and the headers that keep a browser from guessing types
// or telling other sites where it was.
http::Response withPagePolicy(http::Response response);

// `text` with & < > " ' written as character references.
std::string htmlText(std::string_view text);

}  // namespace skiffline
