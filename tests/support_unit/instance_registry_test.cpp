/*
 * Checks that the registry keeps one shared instance per type, the first one put, and gives that
 * same instance back from later puts and finds, also when several threads put at once.
 */
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/instance_registry.hpp"

namespace skiffline {
namespace {

struct Controller {
  int id = 0;
};
// Empty on purpose: it only has to be a type other than Controller.
struct Other {};

TEST(InstanceRegistry, PutKeepsTheFirstInstanceAndDropsLaterOnes) {
  InstanceRegistry registry;
  auto first = std::make_shared<Controller>(Controller{1});
  auto second = std::make_shared<Controller>(Controller{2});

  EXPECT_EQ(registry.put(first), first);
  EXPECT_EQ(registry.put(second), first);
  EXPECT_EQ(registry.find<Controller>(), first);
  EXPECT_EQ(second.use_count(), 1);  // the registry did not keep the dropped one
}

TEST(InstanceRegistry, HoldsOneInstancePerType) {
  InstanceRegistry registry;
  EXPECT_EQ(registry.find<Other>(), nullptr);
  auto controller = registry.put(std::make_shared<Controller>());
  auto other = registry.put(std::make_shared<Other>());
  EXPECT_EQ(registry.find<Controller>(), controller);
  EXPECT_EQ(registry.find<Other>(), other);
}

TEST(InstanceRegistry, ConcurrentPutsAllGetTheSameInstance) {
  InstanceRegistry registry;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<Controller>> returned(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector sized beforehand, so the writes need no lock.
    threads.emplace_back(
        [&, i] { returned[i] = registry.put(std::make_shared<Controller>(Controller{i})); });
  }
  for (auto& t : threads) t.join();
  // Which thread comes first is not fixed, so the results are compared with each other and not
  // with a given id.
  for (const auto& r : returned) EXPECT_EQ(r, returned.front());
}

}  // namespace
}  // namespace skiffline
