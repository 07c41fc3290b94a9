#pragma once

#include <istream>
#include <ostream>

namespace kavo::headless {

// Runs the dispatcher without a window: reads one JSON object a line from `in`,
// {"id": <any>, "cmd": "<name>", "args": <any>}, and prints one JSON object a line to `out`:
// {"id", "ok"} or {"id", "err"} for every call and {"event", "payload"} for every event.
// Inline commands run on this thread in arrival order, task commands on the worker pool. At
// the end of the input it waits until every call has answered, and answers the exit code 0.
// When `out` fails (its reader has gone), a download in flight is cancelled and, once every
// call has answered, the process ends with kOutputClosedExitCode.
int run_headless(std::istream& in, std::ostream& out);

inline constexpr int kOutputClosedExitCode = 3;

// The runner's start-up: wipes every sign-in link from its command line first, registers the
// process logger, keeps the deep-link argument as the pending link, then runs on standard input
// and output.
int headless_main(int argc, char* const* argv);

}  // namespace kavo::headless
