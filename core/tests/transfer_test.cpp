/*
 * Drives a TransferRecord through state changes and emit_transfer calls, and reads what comes out
 * of an Event channel. Most tests use a fixture whose io_context runs on a second thread, so
 * delayed publications happen there while the test body emits from its own thread. The usual path
 * is to change the record, call emit_transfer, then either read without waiting for something sent
 * during the call, or wait with a timeout for something flushed later. Two further tests do
 * without a running loop: one never runs its io_context, the other passes an empty executor.
 */
#include "tavo/transfer_record.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Generous: these machines are shared and run the tests under sanitizers.
constexpr auto kEventWait = 5s;

// State and byte count keep their defaults here, so a test can compare a whole event with this
// value after changing just the fields it touched.
TransferInfo sample_info() {
  TransferInfo info;
  info.id = "0b7c8a4e-3f1d-4c2a-9e6b-1d2f3a4b5c6d";
  info.peer_id = std::string(64, 'a');
  info.peer_name = "Phone";
  info.names = {"a.txt", "b.jpg"};
  info.total_bytes = 1000;
  info.direction = Direction::Outgoing;
  return info;
}

// Nullopt means either that no event came or that the event was of another kind; callers can't
// tell the two apart.
std::optional<TransferInfo> as_transfer(std::optional<Event> ev) {
  if (!ev) return std::nullopt;
  auto* t = std::get_if<event::Transfer>(&*ev);
  if (t == nullptr) return std::nullopt;
  return t->info;
}

// A runtime on its own thread, as the core runs one.
class Publishing : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and the order matters: the guard must exist
  // before the thread calls run(), which would otherwise return at once for lack of work. The
  // thread starts before tx_ and rx_ are constructed, but its function touches only io_.
  Publishing() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    auto [tx, rx] = make_channel<Event>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  // stop() makes run() return even while a delayed flush is still waiting, so a test may end with
  // one pending. The join has to come before the members go, because destroying a joinable
  // std::thread terminates the process.
  ~Publishing() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<TransferRecord> make_record(PublishOptions options) {
    return std::make_shared<TransferRecord>(sample_info(), tx_, io_.get_executor(), options);
  }

  // An event already queued: published before the emitting call returned.
  std::optional<TransferInfo> queued() { return as_transfer(rx_.try_receive()); }
  std::optional<TransferInfo> wait_event(std::chrono::milliseconds timeout = kEventWait) {
    return as_transfer(rx_.receive_for(timeout));
  }

  // Changes the record without publishing; an event needs a following emit_transfer.
  static void set_sent(TransferRecord& r, std::uint64_t n) {
    r.update([n](TransferInfo& i) { i.sent_bytes = n; });
  }

  // Declared first and so destroyed last, after the guard and the thread that use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  EventSender tx_;
  EventReceiver rx_;
};

TEST(TransferInfoNames, StatesAndDirections) {
  struct Case {
    TransferState state;
    std::string_view name;
    bool final;
  };
  const Case cases[] = {
      {TransferState::Offered, "Offered", false},     {TransferState::Sending, "Sending", false},
      {TransferState::Receiving, "Receiving", false}, {TransferState::Interrupted, "Interrupted", false},
      {TransferState::Completed, "Completed", true},  {TransferState::Declined, "Declined", true},
      {TransferState::Cancelled, "Cancelled", true},  {TransferState::Failed, "Failed", true},
  };
  // Interrupted counts as not final: the next test moves a record from Interrupted to Failed.
  for (const Case& c : cases) {
    EXPECT_EQ(state_name(c.state), c.name);
    EXPECT_EQ(is_final(c.state), c.final) << c.name;
  }
  EXPECT_EQ(direction_name(Direction::Outgoing), "Outgoing");
  EXPECT_EQ(direction_name(Direction::Incoming), "Incoming");
}

TEST_F(Publishing, FirstFinalStateWins) {
  auto r = make_record({});
  EXPECT_TRUE(r->set_state(TransferState::Sending));
  EXPECT_TRUE(r->set_state(TransferState::Interrupted));
  EXPECT_TRUE(r->finish(TransferState::Failed, "Transfer interrupted"));
  // The first finish fixes state and reason together. Later calls return false and change neither,
  // which the snapshot below confirms.
  EXPECT_FALSE(r->finish(TransferState::Cancelled));
  EXPECT_FALSE(r->finish(TransferState::Failed, "something else"));
  EXPECT_FALSE(r->set_state(TransferState::Sending));  // a final record never revives
  TransferInfo info = r->snapshot();
  EXPECT_EQ(info.state, TransferState::Failed);
  EXPECT_EQ(info.reason, "Transfer interrupted");

  // A reason is kept only for Failed.
  auto c = make_record({});
  EXPECT_TRUE(c->finish(TransferState::Cancelled, "ignored"));
  EXPECT_FALSE(c->finish(TransferState::Completed));
  info = c->snapshot();
  EXPECT_EQ(info.state, TransferState::Cancelled);
  EXPECT_EQ(info.reason, "");
}

TEST_F(Publishing, ProgressIsThrottledAndTheLastUpdateFollows) {
  // A long interval so that the ten updates surely fall inside it.
  auto r = make_record({.progress_interval = 5s, .progress_flush_delay = 200ms});
  set_sent(*r, 10);
  // The first emit has no earlier publication to be measured against, so it goes out within the
  // call.
  emit_transfer(r, false);
  auto first = queued();
  ASSERT_TRUE(first);
  TransferInfo want = sample_info();
  want.sent_bytes = 10;
  EXPECT_EQ(*first, want);
  // Nine updates, 20 to 100, all fall inside the 5 s interval. They share one pending flush, which
  // then carries 100 and not 20.
  for (std::uint64_t i = 2; i <= 10; ++i) {
    set_sent(*r, i * 10);
    emit_transfer(r, false);
  }
  auto flushed = wait_event();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->sent_bytes, 100u);  // read when it ran, not when it was held back
  EXPECT_FALSE(wait_event(1000ms)) << "exactly one delayed publication";
  EXPECT_FALSE(r->publisher().flush_pending());
}

TEST_F(Publishing, ProgressAfterTheIntervalGoesOutAtOnce) {
  // The test moves time by hand, so a slow machine can't push the second emit past the interval by
  // accident. The shared_ptr lets the clock lambda and the test see one value, and the atomic
  // allows reads from another thread.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
  auto r = make_record({.progress_interval = 300ms, .progress_flush_delay = 400ms, .clock = [now] { return now->load(); }});
  emit_transfer(r, false);
  ASSERT_TRUE(queued());
  // 301 ms is just past the 300 ms interval, so the next emit is sent within the call and
  // schedules no flush.
  now->store(now->load() + 301ms);
  set_sent(*r, 5);
  emit_transfer(r, false);
  auto second = queued();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sent_bytes, 5u);
  EXPECT_FALSE(r->publisher().flush_pending());
}

TEST_F(Publishing, ForcedIsImmediateAndThePendingFlushStillFollows) {
  auto r = make_record({.progress_interval = 5s, .progress_flush_delay = 300ms});
  set_sent(*r, 10);
  emit_transfer(r, false);
  ASSERT_TRUE(queued());
  set_sent(*r, 20);
  emit_transfer(r, false);  // held back
  ASSERT_TRUE(r->set_state(TransferState::Sending));
  emit_transfer(r, true);
  auto forced = queued();
  ASSERT_TRUE(forced) << "a forced publication is never held back";
  EXPECT_EQ(forced->state, TransferState::Sending);
  EXPECT_EQ(forced->sent_bytes, 20u);
  // The flush held back earlier still runs and repeats the state and count of the forced event, so
  // a receiver has to accept two equal events in a row.
  auto flushed = wait_event();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->state, TransferState::Sending);
  EXPECT_EQ(flushed->sent_bytes, 20u);
  EXPECT_FALSE(wait_event(1000ms));
}

TEST_F(Publishing, AFinalStateIsPublishedOnceByWhoeverSetItAndNothingFollows) {
  auto r = make_record({.progress_interval = 5s, .progress_flush_delay = 300ms});
  emit_transfer(r, false);
  ASSERT_TRUE(queued());
  set_sent(*r, 20);
  emit_transfer(r, false);  // held back: a flush is pending
  ASSERT_TRUE(r->finish(TransferState::Cancelled));
  emit_transfer(r, false);  // progress that finds the record final leaves it to the finisher
  EXPECT_FALSE(queued());
  r->update([](TransferInfo& i) { i.saved_paths.push_back("/saved/a"); });
  emit_transfer(r, true);  // the finisher, with what belongs to the final state
  auto final_event = queued();
  ASSERT_TRUE(final_event);
  EXPECT_EQ(final_event->state, TransferState::Cancelled);
  EXPECT_EQ(final_event->saved_paths, (std::vector<std::filesystem::path>{"/saved/a"}));
  // A second forced emit on a final record is dropped. The 700 ms wait below outlasts the 300 ms
  // flush delay, so a late flush would be caught too.
  emit_transfer(r, true);
  EXPECT_FALSE(wait_event(700ms)) << "neither the pending flush nor a second final publication goes out";
}

TEST_F(Publishing, ConcurrentProgressNeverLosesTheLastUpdate) {
  // Short times make direct sends and flushes interleave often while the threads are still
  // updating.
  auto r = make_record({.progress_interval = 50ms, .progress_flush_delay = 60ms});
  constexpr int kThreads = 4, STEPS = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < STEPS; ++i) {
        r->update([](TransferInfo& info) { ++info.sent_bytes; });
        emit_transfer(r, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Drains until a full second passes without an event, far longer than the 60 ms delay. The last
  // event must show 4 * 300 = 1200, which fails if an increment is lost or if an update made while
  // a flush is running is never published.
  std::optional<TransferInfo> last;
  while (auto ev = wait_event(1000ms)) last = ev;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sent_bytes, std::uint64_t{kThreads * STEPS});
}

TEST_F(Publishing, DroppedReceiverIsHarmless) {
  auto r = make_record({.progress_interval = 5s, .progress_flush_delay = 100ms});
  { EventReceiver gone = std::move(rx_); }
  emit_transfer(r, true);
  emit_transfer(r, false);  // held back; the flush runs into a closed channel
  // The flush runs on the runtime's thread, so its end can only be polled for; the deadline keeps
  // a stuck flush from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (r->publisher().flush_pending() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(r->publisher().flush_pending());
  EXPECT_TRUE(r->finish(TransferState::Completed));
  emit_transfer(r, true);
}

TEST(PublishingWithoutRuntime, PendingFlushDiesWithTheRuntime) {
  auto [tx, rx] = make_channel<Event>();
  // A weak_ptr shows whether the record still exists without keeping it alive.
  std::weak_ptr<TransferRecord> watch;
  {
    auto io = std::make_unique<asio::io_context>();
    auto r = std::make_shared<TransferRecord>(sample_info(), tx, io->get_executor(),
                                              PublishOptions{.progress_interval = 5s});
    watch = r;
    emit_transfer(r, false);
    emit_transfer(r, false);  // scheduled on a runtime that never runs
    EXPECT_TRUE(r->publisher().flush_pending());
    r.reset();
    EXPECT_FALSE(watch.expired()) << "the scheduled publication holds the record";
    // Destroying the io_context destroys the handlers queued on it, and with them the last
    // shared_ptr to the record.
    io.reset();
  }
  EXPECT_TRUE(watch.expired());
  // Just the first emit arrived: it was sent by the calling thread and needed no running loop.
  EXPECT_TRUE(rx.try_receive());
  EXPECT_FALSE(rx.try_receive());
}

TEST(PublishingWithoutRuntime, EmptyExecutorPublishesAtOnce) {
  auto [tx, rx] = make_channel<Event>();
  auto r = std::make_shared<TransferRecord>(sample_info(), tx, asio::any_io_executor{},
                                            PublishOptions{.progress_interval = 5s});
  emit_transfer(r, false);
  // Inside the 5 s interval this would normally be held back, but with no executor there is
  // nothing to run a delayed flush, so it is sent directly.
  emit_transfer(r, false);
  EXPECT_TRUE(rx.try_receive());
  EXPECT_TRUE(rx.try_receive());
  EXPECT_FALSE(r->publisher().flush_pending());
}

TEST(SendErrorText, DisplayTexts) {
  EXPECT_EQ(SendError::not_reachable().text(),
            "that device isn't connected or can't receive files");
  EXPECT_EQ(SendError::not_a_file("Photos").text(), "\xe2\x80\x9cPhotos\xe2\x80\x9d is not a file");
  // The literal is split because a hex escape takes in every hex digit that follows, so the "a" of
  // "a.txt" would become part of \x9c. "Photos" above needs no split, as P is not a hex digit.
  EXPECT_EQ(SendError::unreadable("a.txt").text(), "\xe2\x80\x9c" "a.txt\xe2\x80\x9d can't be read");
  EXPECT_EQ(SendError::nothing_to_send().text(), "nothing to send");
  EXPECT_EQ(SendError::too_many_files().text(), "too many files");
  EXPECT_EQ(SendError::unreadable("x"), (SendError{SendError::Kind::Unreadable, "x"}));
}

}  // namespace
}  // namespace tavo
