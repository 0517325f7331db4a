// The desktop thread runs a GLib main loop on a context of its own, or on
// the global default context when GTK is to be used on it. Work is
// handed over through our own mutex-guarded queue and GLib is used only to
// wake the thread: ThreadSanitizer cannot see GLib's internal locks, so any
// hand-over through them would look like a data race in our code.
#include "platform/desktop_thread.hpp"

#include <glib.h>

#include <deque>
#include <thread>

namespace tavo::platform {

std::string DesktopError::text() const {
  switch (kind) {
    case Kind::Timeout: return "the desktop service did not answer in time";
    case Kind::Stopped: return "the desktop services have stopped";
    case Kind::Dropped: return "the desktop service gave no answer";
  }
  return "desktop service error";
}

namespace {

// Bounds the work done after the loop ends: cancelled operations deliver
// their callbacks within a few iterations; a source that keeps firing must
// not keep stop() from returning.
constexpr int kMaxDrainIterations = 1000;

}  // namespace

struct DesktopThread::Impl {
  // A GSource that is ready whenever our queue holds work or a stop request.
  struct QueueSource {
    GSource base;
    Impl* impl;
  };

  std::mutex mu;
  std::deque<std::function<void()>> queue;  // guarded by mu
  bool stopping = false;                    // guarded by mu
  bool joined = false;                      // guarded by mu

  bool default_context = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GSource* source = nullptr;
  std::thread thread;
  // Written by the constructor just after the thread starts. The thread
  // reads it only in work posted later, which the queue's lock orders after
  // the write.
  std::thread::id thread_id;

  bool has_work() {
    std::lock_guard lock(mu);
    return !queue.empty() || stopping;
  }

  // Runs everything queued; quits the loop once a stop was asked for and
  // the queue is empty.
  void run_queue() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      bool stop_now = false;
      {
        std::lock_guard lock(mu);
        batch.swap(queue);
        stop_now = stopping && batch.empty();
      }
      if (stop_now) {
        g_main_loop_quit(loop);
        return;
      }
      if (batch.empty()) return;
      for (auto& fn : batch) fn();
    }
  }

  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<QueueSource*>(s)->impl->has_work();
  }
  static gboolean check(GSource* s) { return reinterpret_cast<QueueSource*>(s)->impl->has_work(); }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<QueueSource*>(s)->impl->run_queue();
    return G_SOURCE_CONTINUE;
  }

  static GSourceFuncs* source_funcs() {
    static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    return &funcs;
  }

  void thread_main() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // The queue is empty and closed now. Cancelled operations finish through
    // callbacks queued on this context: let them run.
    g_source_destroy(source);
    for (int i = 0; i < kMaxDrainIterations && g_main_context_iteration(context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context);
  }
};

DesktopThread::DesktopThread() : DesktopThread(DesktopThreadOptions{}) {}

DesktopThread::DesktopThread(DesktopThreadOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.default_context = options.default_context;
  d.context = options.default_context ? g_main_context_ref(g_main_context_default()) : g_main_context_new();
  d.loop = g_main_loop_new(d.context, FALSE);
  d.source = g_source_new(Impl::source_funcs(), sizeof(Impl::QueueSource));
  reinterpret_cast<Impl::QueueSource*>(d.source)->impl = &d;
  g_source_attach(d.source, d.context);
  d.thread = std::thread([&d] { d.thread_main(); });
  d.thread_id = d.thread.get_id();
}

DesktopThread::~DesktopThread() {
  stop();
  g_source_unref(impl_->source);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool DesktopThread::post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return false;
    impl_->queue.push_back(std::move(fn));
  }
  g_main_context_wakeup(impl_->context);
  return true;
}

void DesktopThread::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->joined) return;
    impl_->stopping = true;
    impl_->joined = true;
  }
  g_main_context_wakeup(impl_->context);
  impl_->thread.join();
}

bool DesktopThread::on_thread() const { return std::this_thread::get_id() == impl_->thread_id; }

bool DesktopThread::runs_default_context() const { return impl_->default_context; }

}  // namespace tavo::platform
