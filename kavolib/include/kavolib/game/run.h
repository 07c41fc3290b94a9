#pragma once

// One game run: start the game client for an account, make sure the client bridge (the
// launcher window and its server-list service) is there for it, file its credentials under the
// new process id, wait for its end without holding a thread, and clean up after it.

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"
#include "kavolib/global_credentials.h"
#include "runtime/runtime.h"

namespace kavolib::game {

inline constexpr std::string_view kFailedWindowText = "Failed to create launcher window";

// "ExitStatus(ExitStatus(N))".
std::string exit_status_text(std::uint32_t code);

// Runs the game of `launch` (its five values) until it ends: the exit code (128 + the signal's
// number when a signal ended it), or the error that kept it from starting or from being
// waited for.
kavo::runtime::Task<kavo::Result<std::uint32_t>> run_game(Credentials launch);

#ifdef KAVO_TESTING
// Test builds only: called right after a game has started, before its record is filed (an
// empty function: none).
void set_after_spawn_hook(std::function<void(std::uint32_t pid)> hook);
#endif

// Whether a game holds the launcher window: one that runs, or one whose launch has begun and
// whose game has not ended yet.
bool games_hold_window();

// The bridge part of reset_launch_state: with no game holding the window, the stale window
// handle is forgotten. Answers whether a game still holds the window.
bool forget_window_if_unused();

}  // namespace kavolib::game
