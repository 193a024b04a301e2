#include "model/fingerprint.hpp"

#include <algorithm>

namespace skiffline {

bool Fingerprint::canonical() const {
  return _text.size() == kDigits && std::all_of(_text.begin(), _text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace skiffline
