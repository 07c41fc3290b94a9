#pragma once

#include <istream>
#include <ostream>

namespace kavo::headless {

// Runs the dispatcher without a window: reads one JSON object a line from `in`,
// {"id": <any>, "cmd": "<name>", "args": <any>}, and prints one JSON object a line to `out`:
// {"id", "ok"} or {"id", "err"} for every call and {"event", "payload"} for every event.
// Inline commands run on this thread in arrival order, task commands on the worker pool. At
// the end of the input it waits until every call has answered, and answers the exit code 0.
int run_headless(std::istream& in, std::ostream& out);

// The runner's start-up: registers the process logger, keeps a deep-link argument as the
// pending link, then runs on standard input and output.
int headless_main(int argc, char* const* argv);

}  // namespace kavo::headless
