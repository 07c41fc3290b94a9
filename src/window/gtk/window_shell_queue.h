#pragma once

// The one way from any thread to the window's thread: a FIFO of closures run by the GLib main
// loop. Command answers and events both go through it, so the page receives them in the order
// they were produced (the page relies on a check's last progress event arriving before the
// check's answer).

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace kavo::window::webview {

class MainLoopQueue {
 public:
  // `context`: the main context of the window's thread; null for the default one.
  explicit MainLoopQueue(GMainContext* context = nullptr);
  ~MainLoopQueue();
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  // Any thread: queues `task` behind everything queued before it. Never runs it inline, even on
  // the window's thread, so the order holds for every caller.
  void post(std::function<void()> task);

  // The window's thread only: runs everything queued so far, in order. A message handler calls
  // it to hand back an inline answer at once without overtaking earlier events. Does nothing
  // when called from inside a task of the queue (the outer run goes on).
  void drain();

  // Drops everything queued and every later post (the window is gone).
  void close();

 private:
  static gboolean on_ready(gpointer self);

  GMainContext* context_;
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  GSource* source_ = nullptr;  // the scheduled run, while one is pending
  bool draining_ = false;      // touched on the window's thread only
  bool closed_ = false;
};

}  // namespace kavo::window::webview
