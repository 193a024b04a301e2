#pragma once

#include <boost/asio/io_context.hpp>

namespace skiffline {

// The event loop of the core: server, receive session, discovery and the nearby-device
// list are touched only on the one thread that runs it. The application starts that
// thread; tests usually make io_contexts of their own instead.
boost::asio::io_context& coreContext();

}  // namespace skiffline
