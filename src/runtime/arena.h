#pragma once

// The data-parallel side of the runtime: oneTBB's arena, for work that keeps every core busy
// (hashing a game folder). Start it from the blocking pool, never from a command worker.

#include <functional>

namespace kavo::runtime {

// Runs `worker` once on each thread of the arena, the calling thread among them, and returns
// when every run has returned. For work that hands out its own items: each run takes the next
// item until none is left, so a thread that drew small items simply takes more of them.
void on_every_arena_thread(const std::function<void()>& worker);

}  // namespace kavo::runtime
