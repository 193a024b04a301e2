/*
 * Holds the one device channel, constructed on the first call.
 */
#include "skiffline_core/multicast_provider.hpp"

namespace skiffline {

SingleListenerChannel<Device>& streamController() {
  static SingleListenerChannel<Device> channel;
  return channel;
}

}  // namespace skiffline
