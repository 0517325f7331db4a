// Core events: what each one changes in the state, the toasts, and the event
// loop that applies them in order. Clipboard items go to the clipboard
// bridge.
#include <algorithm>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

#include "backend/backend.hpp"

namespace tavo::app {

void Backend::handle_event(Event event) {
  trace(event);
  debug_send(event);
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Listening>) {
          change_state([&](AppState& s) { s.listening_port = e.port; });
        } else if constexpr (std::is_same_v<E, event::PeerConnected>) {
          change_state([&](AppState& s) { s.connected.insert(e.hello.device_id); });
        } else if constexpr (std::is_same_v<E, event::PeerDisconnected>) {
          change_state([&](AppState& s) { s.connected.erase(e.device_id); });
        } else if constexpr (std::is_same_v<E, event::Paired>) {
          change_state([&](AppState& s) {
            s.pairing.reset();
            s.connected.insert(e.hello.device_id);
          });
          set_status(e.hello.name + " is now paired");
          toasts_.show("Device paired", e.hello.name);
        } else if constexpr (std::is_same_v<E, event::Unpaired>) {
          change_state([&](AppState& s) { s.connected.erase(e.device_id); });
        } else if constexpr (std::is_same_v<E, event::Clipboard>) {
          clipboard_bridge_->apply(e);
        } else if constexpr (std::is_same_v<E, event::Transfer>) {
          apply_transfer(e.info);
        } else if constexpr (std::is_same_v<E, event::Problem>) {
          // Failures the user would otherwise not notice (a pairing that
          // could not be saved) go to the status line.
          set_status(e.text);
        }
      },
      event);
  request_redraw();
}

void Backend::debug_send(const Event& event) {
  const auto* connected = std::get_if<event::PeerConnected>(&event);
  if (connected == nullptr || !debug_send_) return;
  // Every piece is its own single-file offer; pieces are passed on as they
  // are, empty ones included.
  std::string_view rest = *debug_send_;
  for (;;) {
    const std::size_t cut = rest.find(';');
    send_files(connected->hello.device_id, {std::filesystem::path(std::string(rest.substr(0, cut)))});
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
}

void Backend::apply_transfer(const TransferInfo& info) {
  change_state([&](AppState& s) {
    auto it = std::find_if(s.transfers.begin(), s.transfers.end(),
                           [&](const TransferInfo& t) { return t.id == info.id; });
    if (it != s.transfers.end()) {
      *it = info;
    } else {
      s.transfers.push_back(info);
    }
  });
  toast_transfer(info);
}

void Backend::toast_transfer(const TransferInfo& info) {
  std::optional<ToastText> toast = transfer_toast(info);
  if (!toast) return;
  if (!is_incoming_offer(info)) {
    toasts_.show(std::move(toast->title), std::move(toast->body));
    return;
  }
  // Accept and Decline on the toast answer exactly like the window's, which
  // is shown with the same question.
  std::weak_ptr<Backend> weak = weak_from_this();
  toasts_.show_offer(std::move(*toast), [weak, id = info.id](bool accept) {
    auto self = weak.lock();
    if (!self) return;
    if (accept) {
      self->accept_offer(id);
    } else {
      self->decline_offer(id);
    }
  });
  show_window();
}

// ---- The event loop -------------------------------------------------------------

void Backend::drain_events() {
  if (!events_) return;
  while (std::optional<Event> e = events_->try_receive()) handle_event(std::move(*e));
}

void run_event_loop(const std::shared_ptr<Backend>& backend, EventReceiver events) {
  std::weak_ptr<Backend> weak = backend;
  auto strand = backend->event_strand_;
  auto drain = [weak] {
    if (auto self = weak.lock()) self->drain_events();
  };
  // The channel wakes the loop after every send. Only weak references: the
  // channel lives in the Server, which the backend owns.
  events.set_notify([strand, drain] { asio::post(strand, drain); });
  asio::post(strand, [weak, events = std::make_shared<EventReceiver>(std::move(events)), drain]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->events_.emplace(std::move(*events));
    drain();
  });
}

}  // namespace tavo::app
