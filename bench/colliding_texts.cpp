// Prints, as one JSON array, texts that all share one std::hash in libstdc++ (see
// tests/support/colliding_text.hpp): the ids and names of hostile_peers.sh's collide attack.
//   skiffline_colliding_texts COUNT [printable|ascii]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "support/colliding_text.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: skiffline_colliding_texts COUNT [printable|ascii]\n", stderr);
    return 2;
  }
  const auto count = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  const bool ascii = argc > 2 && std::string_view(argv[2]) == "ascii";
  const auto texts = skiffline::test::collidingTexts(
      count, ascii ? skiffline::test::TextBytes::ascii : skiffline::test::TextBytes::printable);
  boost::json::array array;
  array.reserve(texts.size());
  for (const auto& text : texts) array.emplace_back(text);
  std::cout << boost::json::serialize(array) << '\n';
  return 0;
}
