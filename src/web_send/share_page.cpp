/*
 * Fills the marks in the built-in HTML to make the page, and sets the headers that go out with it.
 * Page and policy both read kSharePageStyle, so a changed style brings its new hash along. The
 * alias is escaped before it enters the markup.
 */
#include "web_send/share_page.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include <boost/beast/http/field.hpp>

namespace skiffline {
namespace {

constexpr std::string_view kAliasMark = "@ALIAS@";
constexpr std::string_view kStyleMark = "@STYLE@";

void replaceAll(std::string& text, std::string_view mark, std::string_view with) {
  // The search resumes behind the inserted text, so a replacement containing the mark cannot loop.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
    text.replace(at, mark.size(), with);
}

// The CSP source that allows exactly this inline style: 'sha256-' and its digest in base64.
std::string styleSource(std::string_view style) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(style.data(), style.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 of the page's style failed");
  // Base64 turns each 3 bytes, or part of them, into 4 characters: 32 digest bytes give 44. The
  // extra byte holds the terminating NUL, which the returned length leaves out.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()),
                                  static_cast<std::size_t>(written)) + "'";
}

}  // namespace

std::string htmlText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input, so the & of an inserted reference is not escaped again: "a<b" becomes
  // "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string sharePage(std::string_view alias) {
  std::string page(kSharePageHtml);
  // The style first: the alias is not ours to be searched for marks.
  replaceAll(page, kStyleMark, kSharePageStyle);
  replaceAll(page, kAliasMark, htmlText(alias));
  return page;
}

const std::string& sharePagePolicy() {
  // Hashed on the first call only; if that throws, the next call tries again.
  static const std::string policy =
      "default-src 'none'; script-src 'self'; style-src " + styleSource(kSharePageStyle) +
      "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

http::Response withPagePolicy(http::Response response) {
  response.headers.set("Content-Security-Policy", sharePagePolicy());
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set(boost::beast::http::field::cache_control, "no-store");
  return response;
}

}  // namespace skiffline
