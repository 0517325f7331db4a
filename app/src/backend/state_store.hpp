// The application state the window draws: transfers, the pairing offer, the
// status line, connected devices. Behind one lock, with a revision that
// moves on every change, so the window copies what it shows only when the
// revision moved since its last copy instead of on every frame.
//
// Thread safety: every member may be called from any thread. The functions
// given to read and change run under the store's lock: they only read,
// copy or change the state and call nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavo/transfer_info.hpp"

namespace tavo::app {

using Instant = std::chrono::steady_clock::time_point;

// The open pairing offer the pairing screen shows.
struct PairingInfo {
  std::string uri;
  std::string code;  // six digits
  Instant expires_at;
  bool operator==(const PairingInfo&) const = default;
};

// A transient message and when it was set; the window decides how long it
// stays visible.
struct TimedMessage {
  std::string text;
  Instant at;
  bool operator==(const TimedMessage&) const = default;
};

struct AppState {
  // Every transfer the core reported in this run, in order of first report,
  // one entry per transfer id.
  std::vector<TransferInfo> transfers;
  std::optional<PairingInfo> pairing;
  std::optional<TimedMessage> status;            // shown for 5 s
  std::optional<TimedMessage> clipboard_notice;  // shown for 30 s
  std::set<std::string> connected;               // device ids with a live session
  std::set<std::string> removing;                // device ids being unpaired: listed no more
  std::uint16_t listening_port = 0;              // of the last Listening event
};

class StateStore {
 public:
  // Runs f(const AppState&) under the lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  // Runs f(AppState&) under the lock, then moves the revision.
  template <class F>
  void change(F&& f) {
    std::lock_guard lock(mu_);
    std::forward<F>(f)(state_);
    revision_.fetch_add(1, std::memory_order_release);
  }

  // Moves the revision without a change here: something else the window
  // shows (the settings, the paired devices) changed.
  void touch() { revision_.fetch_add(1, std::memory_order_release); }

  // A reader that takes the revision before it copies sees every change
  // made before that revision; a change during its copy moves the revision
  // again, so the next look copies again.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  AppState state_;  // guarded by mu_
  std::atomic<std::uint64_t> revision_{1};
};

}  // namespace tavo::app
