#include <gtest/gtest.h>

#include "skiffline_core/model/device.hpp"

namespace skiffline {
namespace {

TEST(Mapping, Placeholder) {
  EXPECT_EQ(toString(DeviceType::mobile), "DeviceType.mobile");
}

}  // namespace
}  // namespace skiffline
