#include "util/utf8.hpp"

namespace skiffline {
namespace {

bool isContinuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

}  // namespace

std::string truncateUtf8(std::string_view text, std::size_t maxCharacters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isContinuation(text[i])) continue;
    if (characters == maxCharacters) return std::string(text.substr(0, i));
    ++characters;
  }
  return std::string(text);
}

}  // namespace skiffline
