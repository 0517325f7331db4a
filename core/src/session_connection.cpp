// A session with a device, or a data connection until it is handed over.
#include "session_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "session_control.hpp"
#include "transfer_service.hpp"
#include "connection.hpp"
#include "pairing_hooks.hpp"

namespace tavo {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

void SessionControl::cancel() {
  cancelled.store(true);
  asio::post(strand, [weak = connection] {
    if (auto c = weak.lock()) c->stop(true);
  });
}

asio::awaitable<void> Connection::run() {
  using namespace asio::experimental::awaitable_operators;
  const ServerOptions& options = server_->options_;

  // A peer that never completes TLS is cut off by this watchdog.
  asio::steady_timer watchdog(strand_);
  watchdog.expires_after(options.handshake_timeout);
  watchdog.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->close();
  });
  auto [handshake_ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
  watchdog.cancel();
  if (handshake_ec) {
    close();
    co_return;
  }
  std::optional<std::string> peer = peer_device_id(stream_);
  if (!peer) {
    close();
    co_return;
  }
  peer_id_ = std::move(*peer);
  number_ = server_->next_connection_number_.fetch_add(1);
  state_ = conn::AwaitingHello{};
  started_ = last_received_ = Clock::now();

  control_ = std::make_shared<SessionControl>(queue_.sender(), strand_, weak_from_this());

  co_await (reader_loop() && writer_loop() && ticker_loop() && deadline_loop());

  if (pending_open_) {
    // The connection carries a file transfer from here on; the registry is
    // not touched.
    auto close_handle = [weak = weak_from_this(), strand = strand_] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->close();
      });
    };
    co_await server_->transfers_->serve_data_connection(stream_, reader_, peer_id_, std::move(*pending_open_), number_,
                                            close_handle);
  } else if (registered_ && server_->deregister_session(peer_id_, number_)) {
    server_->events_.send(event::PeerDisconnected{peer_id_});
  }
  close();
}

asio::awaitable<void> Connection::reader_loop() {
  while (!stopped_) {
    auto frame = co_await reader_.next_frame();
    if (stopped_) break;
    if (!frame || !*frame) {
      stop(true);
      break;
    }
    last_received_ = Clock::now();
    auto envelope = decode_message(**frame);
    if (!envelope) {
      const Message error = ErrorBody{kErrMalformed, envelope.error().text(), std::nullopt};
      // The session ends once this is written, or at once if it cannot be queued.
      if (!queue_.push_last(Outgoing{error})) stop(true);
      break;
    }
    std::vector<Action> actions = handle_message(state_, context(), std::move(envelope->message));
    const bool go_on = co_await perform(std::move(actions));
    if (!go_on) break;
    if (control_->cancelled.load()) {
      stop(true);
      break;
    }
  }
}

asio::awaitable<bool> Connection::perform(std::vector<Action> actions) {
  for (Action& a : actions) {
    if (stopped_) co_return false;
    if (auto* send = std::get_if<action::Send>(&a)) {
      // Refused only when the session is ending anyway.
      queue_.push(Outgoing{std::move(send->message)});
    } else if (std::holds_alternative<action::CloseSoon>(a)) {
      // Nothing more is read; the writer sends what is queued, gives the
      // peer time to read it, then closes.
      queue_.push_last(Outgoing{std::nullopt, true});
      co_return false;
    } else if (auto* trusting = std::get_if<action::Trust>(&a)) {
      const bool go_on = co_await trust(trusting->peer);
      if (!go_on) co_return false;
    } else if (auto* reg = std::get_if<action::Register>(&a)) {
      if (!do_register(reg->hello, false)) co_return false;
    } else if (auto* paired = std::get_if<action::RegisterPaired>(&a)) {
      if (!do_register(paired->hello, true)) co_return false;
    } else if (auto* forget_peer = std::get_if<action::Forget>(&a)) {
      co_await forget(forget_peer->device_id);
    } else if (auto* clip = std::get_if<action::DeliverClipboard>(&a)) {
      server_->events_.send(event::Clipboard{std::move(clip->body), peer_id_});
    } else if (auto* transfer = std::get_if<action::HandleTransfer>(&a)) {
      server_->transfers_->handle_message(peer_id_, std::move(transfer->message));
    } else if (auto* problem = std::get_if<action::ReportProblem>(&a)) {
      server_->events_.send(event::Problem{std::move(problem->text)});
    } else if (auto* open = std::get_if<action::OpenDataChannel>(&a)) {
      pending_open_ = std::move(open->open);
      stop(false);  // leave the stream open for the transfer code
      co_return false;
    }
  }
  co_return true;
}

bool Connection::do_register(const Hello& hello, bool paired) {
  registered_ = true;
  if (paired) server_->clear_pairing_slot();
  std::shared_ptr<SessionControl> replaced =
      server_->register_session(peer_id_, ServerCore::SessionHandle{hello, control_, number_});
  const bool itself = replaced == control_;
  // A session that paired again replaced itself: it ends once its answer is written.
  if (itself) queue_.push_last(Outgoing{});
  if (replaced && !itself) replaced->cancel();
  if (paired) server_->events_.send(event::Paired{hello});
  server_->events_.send(event::PeerConnected{hello});
  return !itself;
}

// Saves the device as trusted on the blocking pool (the trust store syncs
// its file), then goes on as the pairing's outcome says.
asio::awaitable<bool> Connection::trust(const Hello& peer) {
  auto store = server_->trust_;
  auto save = [store, record = new_trusted_peer(peer_id_, peer.name, peer.platform)] { return store->add(record); };
  const Expected<void, std::error_code> saved = co_await server_->pool_->run(std::move(save));
  if (stopped_) co_return false;
  co_return co_await perform(pairing::on_trust_saved(state_, context(), peer, saved));
}

// The device unpaired itself. Save errors are not reported: the device is
// forgotten for this run either way.
asio::awaitable<void> Connection::forget(const std::string& device_id) {
  auto store = server_->trust_;
  auto remove = [store, device_id] { return store->remove(device_id).has_value(); };
  co_await server_->pool_->run(std::move(remove));
  server_->forget_session(device_id);
  server_->events_.send(event::Unpaired{device_id});
}

// The only writer of the session's frames, in queue order.
asio::awaitable<void> Connection::writer_loop() {
  while (!stopped_) {
    auto entry = co_await queue_.pop();
    if (!entry || stopped_) break;
    if (entry->value.message) {
      auto bytes = encode_message(*entry->value.message);
      // A message that cannot be encoded (an item too large for one frame) is dropped.
      if (bytes) {
        auto written = co_await write_frame(stream_, as_bytes(*bytes));
        if (!written) {
          stop(true);
          break;
        }
      }
    }
    if (!entry->last) continue;
    if (entry->value.linger) {
      close_timer_.expires_after(server_->options_.close_delay);
      co_await close_timer_.async_wait(kTuple);
    }
    stop(true);
    break;
  }
}

asio::awaitable<void> Connection::ticker_loop() {
  const ServerOptions& options = server_->options_;
  Clock::time_point next = started_ + options.ping_interval;
  while (!stopped_) {
    ping_timer_.expires_at(next);
    auto [ec] = co_await ping_timer_.async_wait(kTuple);
    if (ec || stopped_) break;
    next += options.ping_interval;
    if (!registered_) continue;
    if (Clock::now() - last_received_ > options.idle_timeout) {
      stop(true);
      break;
    }
    // Through the queue, so a write that cannot progress never holds up
    // this tick or the idle rule.
    control_->send(Ping{{++ping_counter_}});
  }
}

asio::awaitable<void> Connection::deadline_loop() {
  // A first message already read with the handshake may have ended the
  // session before this loop ever ran; its timer was not yet set to cancel.
  if (stopped_) co_return;
  deadline_timer_.expires_at(started_ + server_->options_.handshake_timeout);
  auto [ec] = co_await deadline_timer_.async_wait(kTuple);
  if (!ec && !stopped_ && !registered_) stop(true);
}

}  // namespace tavo
