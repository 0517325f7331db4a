#include "platform/desktop_thread.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
using Kind = DesktopError::Kind;

TEST(DesktopThread, RunsWorkInOrderOnItsOwnThread) {
  DesktopThread t;
  std::vector<int> seen;  // touched only on the desktop thread
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.post([&seen, i] { seen.push_back(i); }));
  auto r = t.call([&] { return std::make_pair(t.on_thread(), seen.size()); }, 5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, 100u);
  EXPECT_FALSE(t.on_thread());
  auto order = t.call([&] { return seen; }, 5s);
  ASSERT_TRUE(order);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*order)[i], i);
}

TEST(DesktopThread, CallOnTheThreadItselfRunsAtOnce) {
  DesktopThread t;
  // An inner call that waited for the queue would wait on itself forever.
  auto r = t.call([&] { return t.call([] { return 7; }, 1s).value() + 1; }, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 8);
}

TEST(DesktopThread, StuckWorkTimesOutTheCallerOnly) {
  DesktopThread t;
  std::atomic<bool> release{false};
  t.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::atomic<bool> late_ran{false};
  const auto start = std::chrono::steady_clock::now();
  auto r = t.call([&] { late_ran = true; }, 100ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  EXPECT_EQ(r.error().text(), "the desktop service did not answer in time");
  EXPECT_LT(waited, 3s);
  release = true;
  // The timed-out work still runs, later, in order.
  ASSERT_TRUE(t.call([] {}, 5s));
  EXPECT_TRUE(late_ran);
}

TEST(DesktopThread, AsyncAnswersComeThroughTheThreadsEventLoop) {
  DesktopThread t;
  // A GLib timeout attached to the thread-default context fires on the
  // desktop thread's loop, as library callbacks do.
  auto r = t.call_async<bool>(
      [&t](Reply<bool> reply) {
        auto* copy = new Reply<bool>(reply);
        GSource* s = g_timeout_source_new(10);
        g_source_set_callback(
            s,
            [](gpointer p) -> gboolean {
              auto* rep = static_cast<Reply<bool>*>(p);
              (*rep)(true);
              return G_SOURCE_REMOVE;
            },
            copy, [](gpointer p) { delete static_cast<Reply<bool>*>(p); });
        g_source_attach(s, g_main_context_get_thread_default());
        g_source_unref(s);
        (void)t;
      },
      5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  // Work that forgets to answer is reported at once, not at the deadline.
  const auto start = std::chrono::steady_clock::now();
  auto dropped = t.call_async<int>([](Reply<int>) {}, 30s);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Kind::Dropped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(DesktopThread, OnTheDefaultContextSourcesOfTheWholeProcessFireOnIt) {
  DesktopThread t(DesktopThreadOptions{.default_context = true});
  EXPECT_TRUE(t.runs_default_context());
  EXPECT_FALSE(DesktopThread().runs_default_context());
  // What GTK does: a source attached to the global default context from any
  // thread, not to the thread-default one.
  auto r = t.call_async<bool>(
      [&t](Reply<bool> reply) {
        auto* copy = new Reply<bool>(reply);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 10,
            [](gpointer p) -> gboolean {
              auto* rep = static_cast<Reply<bool>*>(p);
              (*rep)(true);
              return G_SOURCE_REMOVE;
            },
            copy, [](gpointer p) { delete static_cast<Reply<bool>*>(p); });
        (void)t;
      },
      5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto on = t.call([&] { return t.on_thread(); }, 5s);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
}

TEST(DesktopThread, StopRunsQueuedWorkThenRefusesMore) {
  DesktopThread t;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) t.post([&] { ++ran; });
  t.stop();
  EXPECT_EQ(ran, 10);
  EXPECT_FALSE(t.post([&] { ++ran; }));
  auto r = t.call([] { return 1; }, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Stopped);
  t.stop();  // again: nothing happens
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace tavo::platform
