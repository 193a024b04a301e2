#pragma once

namespace skiffline {

// Hands the pages the allocator holds free back to the system. After a large burst of small
// allocations is freed (an offer of 100,000 files), the allocator keeps most of it, scattered
// below live blocks, for the rest of the run: the process's memory would stay at its peak.
// Costs a walk over the heap's free blocks, so it is for the end of such a burst only.
void returnFreedMemory() noexcept;

}  // namespace skiffline
