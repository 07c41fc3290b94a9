#pragma once

// The async runtime: a pool of worker threads that runs the command tasks as coroutines, and a
// separate blocking pool for work that waits (network transfers, file I/O, processes, dialogs),
// so a long wait never holds a worker.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace kavo::runtime {

template <class T>
using Task = asio::awaitable<T>;

// The process-wide pools, created on first use.
asio::thread_pool& workers();
asio::thread_pool& blocking_pool();

// Waits for all work posted so far, then stops both pools (process end, tests).
void shutdown();

// Runs `fn` on the blocking pool and resumes the calling coroutine with its result. An
// exception thrown by `fn` is rethrown in the caller.
template <class Fn>
Task<std::invoke_result_t<Fn>> on_blocking_pool(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace kavo::runtime
