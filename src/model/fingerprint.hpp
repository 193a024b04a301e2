#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace skiffline {

// A device's fingerprint. This device's is the SHA-256 of its certificate's DER in 64
// upper-case hex digits (its canonical text); a peer's is whatever text it sent as its
// "fingerprint", kept byte for byte, so that what we compare, answer and list is what it
// said. Any text converts to one: the wire form is a string, and a peer may send any.
// Two fingerprints are the same when their texts are, byte for byte (peers compare them as
// text, so the digits' case counts).
class Fingerprint {
 public:
  // Digits of the canonical text, and of the short form a person compares.
  static constexpr std::size_t kDigits = 64;
  static constexpr std::size_t kShortDigits = 16;

  Fingerprint() = default;
  Fingerprint(std::string text) : _text(std::move(text)) {}
  Fingerprint(std::string_view text) : _text(text) {}
  Fingerprint(const char* text) : _text(text) {}

  // As made or as the peer sent it: the wire form.
  const std::string& text() const { return _text; }
  bool empty() const { return _text.empty(); }
  // 64 upper-case hex digits, as a certificate's fingerprint is written.
  bool canonical() const;
  // The first kShortDigits characters (all of a shorter text): enough for a person to compare
  // with what a peer lists.
  std::string shortForm() const { return _text.substr(0, kShortDigits); }
  // Whether a peer's text names this fingerprint, without making one of it.
  bool matches(std::string_view text) const { return _text == text; }

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  friend std::strong_ordering operator<=>(const Fingerprint&, const Fingerprint&) = default;

 private:
  std::string _text;
};

}  // namespace skiffline
