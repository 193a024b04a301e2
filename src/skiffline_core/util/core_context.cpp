#include "skiffline_core/util/core_context.hpp"

namespace skiffline {

boost::asio::io_context& coreContext() {
  // The hint tells Asio that only one thread runs this context, so it skips locking.
  static boost::asio::io_context context{1};
  return context;
}

}  // namespace skiffline
