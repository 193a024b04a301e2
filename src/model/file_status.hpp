#pragma once

#include "model/mapping/record_traits.hpp"

namespace skiffline {

// The state of one file of a receive session: queue (accepted, waiting for its upload),
// skipped (not accepted), sending (upload under way), finished (saved), failed. No JSON form.
SKIFFLINE_ENUM(FileStatus, queue, skipped, sending, finished, failed)

}  // namespace skiffline
