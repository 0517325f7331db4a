// The desktop-services thread: one thread that owns the desktop libraries'
// event loop (key sealing, toasts, later clipboard and tray). Other threads
// hand it work and wait for answers with a deadline, so a desktop service
// that hangs never hangs its caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tavo/expected.hpp"

namespace tavo::platform {

struct DesktopError {
  enum class Kind {
    Timeout,  // no answer before the deadline; the work may still run later
    Stopped,  // the thread has stopped, or stopped before the work ran
    Dropped,  // the work ended without answering
  };
  Kind kind = Kind::Stopped;
  std::string text() const;
};

// Answers one request made with DesktopThread::call_async. Copyable; the
// first answer counts, later ones are ignored. When the last copy goes away
// unanswered, the caller gets Dropped instead of waiting out its deadline.
template <class T>
class Reply {
 public:
  void operator()(T value) const { state_->answer(std::move(value)); }

 private:
  friend class DesktopThread;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;  // guarded by mu
    bool done = false;       // guarded by mu
    void answer(T v) {
      {
        std::lock_guard lock(mu);
        if (done) return;
        value = std::move(v);
        done = true;
      }
      cv.notify_all();
    }
    void drop() {
      {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
      }
      cv.notify_all();
    }
  };
  // Marks the request Dropped when the last Reply copy is destroyed.
  struct Guard {
    explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { state->drop(); }
    std::shared_ptr<State> state;
  };
  explicit Reply(std::shared_ptr<State> s) : state_(s), guard_(std::make_shared<Guard>(std::move(s))) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<Guard> guard_;
};

struct DesktopThreadOptions {
  // Runs GLib's global default context instead of a context of its own.
  // GTK needs it: it dispatches the display's events (the clipboard's
  // answers among them) on the default context only, and must be used from
  // the one thread that runs it. At most one such thread per process.
  bool default_context = false;
};

// Thread safety: every member may be called from any thread. Work runs on
// the desktop thread one item at a time, in the order posted, with that
// thread's event-loop context as the thread-default context, so the
// libraries' asynchronous callbacks also arrive on it.
class DesktopThread {
 public:
  using Duration = std::chrono::milliseconds;

  // Both start the thread.
  DesktopThread();
  explicit DesktopThread(DesktopThreadOptions options);
  ~DesktopThread();  // stop()
  DesktopThread(const DesktopThread&) = delete;
  DesktopThread& operator=(const DesktopThread&) = delete;

  // Queues `fn`; false (and `fn` dropped) once stop() has begun.
  bool post(std::function<void()> fn);

  // Runs `fn` on the desktop thread and returns its result, or Timeout when
  // it has not finished within `timeout`. Called on the desktop thread
  // itself, `fn` runs at once.
  template <class F>
  auto call(F&& fn, Duration timeout) -> Expected<std::invoke_result_t<F&>, DesktopError>;

  // Starts asynchronous work: `start(reply)` runs on the desktop thread and
  // someone answers later through `reply` (typically a library callback on
  // this thread). Waits for the answer up to `timeout`.
  // REQUIRES: not called on the desktop thread (it would wait on itself).
  template <class T>
  Expected<T, DesktopError> call_async(std::function<void(Reply<T>)> start, Duration timeout);

  // Runs the work already queued, ends the event loop, lets cancelled
  // operations deliver their callbacks, and joins. Later posts are refused.
  // Idempotent. REQUIRES: not called on the desktop thread.
  void stop();

  bool on_thread() const;
  // Whether this thread runs GLib's default context (GTK may be used on it).
  bool runs_default_context() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
Expected<T, DesktopError> DesktopThread::call_async(std::function<void(Reply<T>)> start,
                                                    Duration timeout) {
  auto state = std::make_shared<typename Reply<T>::State>();
  {
    Reply<T> reply(state);
    const bool posted = post([start = std::move(start), reply]() { start(reply); });
    if (!posted) return unexpected(DesktopError{DesktopError::Kind::Stopped});
  }
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, timeout, [&] { return state->done; })) {
    return unexpected(DesktopError{DesktopError::Kind::Timeout});
  }
  if (!state->value) return unexpected(DesktopError{DesktopError::Kind::Dropped});
  return std::move(*state->value);
}

template <class F>
auto DesktopThread::call(F&& fn, Duration timeout)
    -> Expected<std::invoke_result_t<F&>, DesktopError> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (on_thread()) {
      fn();
      return {};
    }
    auto r = call_async<bool>(
        [fn = std::forward<F>(fn)](Reply<bool> reply) mutable {
          fn();
          reply(true);
        },
        timeout);
    if (!r) return unexpected(r.error());
    return {};
  } else {
    if (on_thread()) return fn();
    return call_async<R>(
        [fn = std::forward<F>(fn)](Reply<R> reply) mutable { reply(fn()); }, timeout);
  }
}

}  // namespace tavo::platform
