#pragma once

// GCC 12 misjudges libstdc++'s std::string code once it is inlined into a caller at -O2 or
// -O3 ("text" + std::string, std::string + "text", a string moved out of such a sum): it
// assumes a length past PTRDIFF_MAX, which no string can have, and warns of a copy that
// overflows, overlaps, or reads or writes out of bounds inside char_traits.h. A known false
// positive of that compiler's middle end; the code is sound, and the sanitizer build checks
// those bounds for real. Such a spot of ours goes between these two, and only that spot: everywhere else
// the warnings stay on, and fail a -Werror build.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define SKIFFLINE_GCC12_STRING_WARNINGS_OFF                  \
  _Pragma("GCC diagnostic push")                             \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")  \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")  \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")       \
  _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define SKIFFLINE_GCC12_STRING_WARNINGS_ON _Pragma("GCC diagnostic pop")
#else
#define SKIFFLINE_GCC12_STRING_WARNINGS_OFF
#define SKIFFLINE_GCC12_STRING_WARNINGS_ON
#endif
