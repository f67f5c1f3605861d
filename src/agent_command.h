// dorv agent: a persistent SSH agent serving every vault SSH key on its own
// socket, reloading them (agent_reload.h) on a timer and on SIGHUP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorv {

inline constexpr std::int64_t kDefaultRefreshSeconds = 300;
// The refresh timer keeps its period in signed 64-bit nanoseconds; a larger
// interval is clamped to the largest it can hold.
inline constexpr std::int64_t kMaxRefreshSeconds = INT64_MAX / 1'000'000'000;

// The interval from "--refresh N" (the last valid pair wins), clamped.
std::int64_t scanRefreshInterval(const std::vector<std::string>& args);
// Whether "--bind-hosts" is among the arguments (not as the value of "--refresh").
bool scanBindHosts(const std::vector<std::string>& args);

}  // namespace dorv
