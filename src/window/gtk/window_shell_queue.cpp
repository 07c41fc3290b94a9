/*
 * Runs closures posted from any thread on the main context of the window's thread, first in, first
 * out. post appends under the mutex and attaches one idle source when none is pending; on_ready
 * forgets that source and calls drain, which takes one task at a time under the lock and runs it
 * outside the lock. close marks the queue closed, drops the queued tasks and destroys a pending
 * source; the destructor calls it before releasing the context.
 */
#include "window/gtk/window_shell_queue.h"

#include <exception>
#include <utility>

#include "core/log.h"
#include "core/log_targets.h"

namespace kavo::window::webview {
namespace {

constexpr std::string_view kTarget = log::targets::kWindow;

}  // namespace

// Both branches take a reference, which the destructor's unref balances.
MainLoopQueue::MainLoopQueue(GMainContext* context)
    : context_(context != nullptr ? g_main_context_ref(context)
                                  : g_main_context_ref_thread_default()) {}

MainLoopQueue::~MainLoopQueue() {
  close();
  g_main_context_unref(context_);
}

void MainLoopQueue::post(std::function<void()> task) {
  std::lock_guard guard(lock_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  if (source_ != nullptr) return;
  // One pending run at a time; it takes everything queued by then, in order.
  source_ = g_idle_source_new();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  // The queue itself is the callback data with no destroy notify, so the source must be gone
  // before the queue is; close destroys it.
  g_source_set_callback(source_, &MainLoopQueue::on_ready, this, nullptr);
  g_source_attach(source_, context_);
}

void MainLoopQueue::drain() {
  // A task that calls drain returns here at once; the outer loop still runs whatever it would have
  // run.
  if (draining_) return;
  draining_ = true;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard guard(lock_);
      // The lock is released before the task runs, so a task may post without deadlocking on the
      // non-recursive mutex.
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A throwing task is logged and the tasks behind it still run.
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kTarget, "A task of the window's thread failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "A task of the window's thread failed");
    }
  }
  draining_ = false;
}

void MainLoopQueue::close() {
  // The dropped tasks are destroyed on return, after the lock is released, so a closure's
  // destructor that posts finds the queue closed instead of deadlocking.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    dropped.swap(tasks_);
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }
}

gboolean MainLoopQueue::on_ready(gpointer self) {
  auto* queue = static_cast<MainLoopQueue*>(self);
  {
    std::lock_guard guard(queue->lock_);
    // A new post from here on schedules a new run.
    if (queue->source_ != nullptr) {
      g_source_unref(queue->source_);
      queue->source_ = nullptr;
    }
  }
  queue->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace kavo::window::webview
