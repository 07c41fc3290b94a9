#pragma once

// The async runtime: a pool of worker threads that runs the command tasks as coroutines, and a
// separate blocking pool for work that waits (network transfers, file I/O, processes, dialogs),
// so a long wait never holds a worker.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.h"

namespace kavo::runtime {

template <class T>
using Task = asio::awaitable<T>;

// The process-wide pools, created on first use. The blocking pool starts its threads as its
// jobs need them.
asio::thread_pool& workers();
BlockingPool& blocking_pool();

// Waits for all work posted so far, then stops both pools and the hashing arena's threads
// (process end, tests).
void shutdown();

namespace detail {
template <class R>
struct CompletionOf {
  using type = void(std::exception_ptr, R);
};
template <>
struct CompletionOf<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs a copy of `work` on the blocking pool and resumes the awaiting coroutine, on its own
// executor, with the result; an exception thrown by the work is rethrown there. The result
// type must be default-constructible (Result<T> of such a T is).
//
// `work` is taken by lvalue reference on purpose: GCC 12 destroys a closure temporary that
// stands in a co_await expression twice, so name the lambda first and pass the name.
template <class Work>
auto on_blocking_pool(Work& work) {
  using R = std::invoke_result_t<Work&>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>);
  using Signature = typename detail::CompletionOf<R>::type;
  auto start = [](auto handler, std::decay_t<Work> job) {
    blocking_pool().post([handler = std::move(handler), job = std::move(job)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor,
                   [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        R result{};
        try {
          result = job();
        } catch (...) {
          error = std::current_exception();
        }
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor,
                   [handler = std::move(handler), error, result = std::move(result)]() mutable {
                     std::move(handler)(error, std::move(result));
                   });
      }
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(start),
                                                                         asio::use_awaitable, work);
}

}  // namespace kavo::runtime
