#pragma once

// Exit codes of the headless_controller test helper.
namespace skiffline::test {
inline constexpr int kStartFailed = 3;
}  // namespace skiffline::test
