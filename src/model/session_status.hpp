#pragma once

#include "model/mapping/record_traits.hpp"

namespace skiffline {

// The state of the receive session: waiting (created), sending (files accepted, uploads
// expected), finished (all done, none failed), finishedWithErrors, canceledBySender.
// No JSON form.
SKIFFLINE_ENUM(SessionStatus, waiting, sending, finished, finishedWithErrors, canceledBySender)

}  // namespace skiffline
