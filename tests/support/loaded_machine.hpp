#pragma once
// The time a test gives the machine for what must succeed in it (an answer over loopback, a thread that
// has to run), where the same bound must also run out for a peer that is slow or silent, so that the
// test waits it out once: short enough to wait, far past what a loaded machine keeps a thread waiting.
// A verdict never rests on a shorter time being enough.
#include <chrono>

namespace vorna::test {

inline constexpr std::chrono::milliseconds LOADED_MACHINE_BOUND{3000};

} // namespace vorna::test
