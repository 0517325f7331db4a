// Core events: what each one changes in the state, the toasts, and the event
// loop that applies them in order. Clipboard items go to the clipboard
// bridge.
#include <algorithm>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

#include "backend.hpp"

namespace tavo::app {

namespace {

constexpr char kAcceptAction[] = "accept";
constexpr char kDeclineAction[] = "decline";

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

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
          notify("Device paired", e.hello.name);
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
  const std::string files = join_names(info.names);
  if (info.direction == Direction::Incoming && info.state == TransferState::Offered) {
    // Accept and Decline on the toast answer exactly like the window's. A
    // server that shows no buttons gets the plain toast; the window, shown
    // below, still has them.
    std::weak_ptr<Backend> weak = weak_from_this();
    auto on_action = [weak, id = info.id](const std::string& action) {
      auto self = weak.lock();
      if (!self) return;
      if (action == kAcceptAction) self->accept_offer(id);
      if (action == kDeclineAction) self->decline_offer(id);
    };
    std::vector<platform::ToastAction> actions = {{kAcceptAction, "Accept"}, {kDeclineAction, "Decline"}};
    (void)desktop_->post([notifier = notifier_, title = info.peer_name + " wants to send you files", files,
                          actions = std::move(actions), on_action = std::move(on_action)]() mutable {
      if (notifier->supports_actions()) {
        (void)notifier->show_with_actions(title, files, std::move(actions), std::move(on_action));
      } else {
        (void)notifier->show(title, files);
      }
    });
    show_window();
  } else if (info.direction == Direction::Incoming && info.state == TransferState::Completed) {
    notify("Received", files);
  } else if (info.state == TransferState::Failed) {
    notify("Transfer failed", files);
  }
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
