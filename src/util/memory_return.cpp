#include "util/memory_return.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skiffline {

void returnFreedMemory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace skiffline
