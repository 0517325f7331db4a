#include "server_core.hpp"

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

#include <thread>

#include "os.hpp"
#include "session_control.hpp"
#include "transfer_tables.hpp"
#include "connection.hpp"
#include "pairing_hooks.hpp"

namespace tavo {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Hello LocalDevice::hello() const {
  return Hello{device_id, name, platform, app_version, ProtocolRange{PROTOCOL_VERSION, PROTOCOL_VERSION},
               capabilities};
}

// One accepted connection: TLS, then the session loop, then either a data
// connection or the end. Everything runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> server, tcp::socket socket, Strand strand)
      : server_(std::move(server)),
        strand_(std::move(strand)),
        stream_(std::move(socket), *server_->tls_),
        reader_(stream_),
        queue_(strand_),
        ping_timer_(strand_),
        deadline_timer_(strand_),
        close_timer_(strand_) {}

  asio::awaitable<void> run();

  // Ends the session: every loop returns, queued messages are discarded.
  // With close_socket the pending read and write are aborted too.
  void stop(bool close_socket) {
    if (stopped_) {
      if (close_socket) close();
      return;
    }
    stopped_ = true;
    ping_timer_.cancel();
    deadline_timer_.cancel();
    close_timer_.cancel();
    queue_.close();
    if (close_socket) close();
  }

 private:
  void close() {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  asio::awaitable<void> reader_loop();
  asio::awaitable<void> writer_loop();
  asio::awaitable<void> ticker_loop();
  asio::awaitable<void> deadline_loop();
  asio::awaitable<bool> perform(std::vector<Action> actions);
  asio::awaitable<bool> trust(const Hello& peer);
  asio::awaitable<void> forget(const std::string& device_id);
  // False when the session ends after what is queued: it replaced itself.
  bool do_register(const Hello& hello, bool paired);
  ConnectionContext context() const {
    return ConnectionContext{peer_id_, server_->local_, *server_->trust_, server_->current_pairing_session()};
  }

  std::shared_ptr<ServerCore> server_;
  Strand strand_;
  TlsStream stream_;
  FrameReader<TlsStream> reader_;
  OutgoingQueue queue_;
  asio::steady_timer ping_timer_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer close_timer_;
  std::shared_ptr<SessionControl> control_;

  std::string peer_id_;
  std::uint64_t number_ = 0;
  ConnectionState state_;
  Clock::time_point started_;
  Clock::time_point last_received_;
  std::int64_t ping_counter_ = 0;
  bool registered_ = false;
  bool stopped_ = false;
  std::optional<DataOpen> pending_open_;
};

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

// ---------------------------------------------------------------- ServerCore

Expected<ServerCore::Created, std::string> ServerCore::create(asio::any_io_executor runtime, DeviceIdentity identity,
                                                      LocalDevice local, std::shared_ptr<TrustStore> trust,
                                                      std::filesystem::path save_dir, ServerOptions options) {
  auto tls = build_server_tls_config(identity);
  if (!tls) return unexpected(std::move(tls).error());
  auto [sender, receiver] = make_channel<Event>();
  std::shared_ptr<ServerCore> server(new ServerCore(runtime, std::move(identity), std::move(local),
                                                    std::move(trust), options, std::move(*tls), sender));
  server->transfers_ = std::make_shared<TransferService>(std::move(runtime), options, std::move(sender), server,
                                                         server->pool_, std::move(save_dir));
  return Created{std::move(server), std::move(receiver)};
}

ServerCore::ServerCore(asio::any_io_executor runtime, DeviceIdentity identity, LocalDevice local,
                       std::shared_ptr<TrustStore> trust, ServerOptions options, TlsContext tls,
                       EventSender events)
    : runtime_(std::move(runtime)),
      identity_(std::move(identity)),
      local_(std::move(local)),
      trust_(std::move(trust)),
      options_(options),
      tls_(std::move(tls)),
      events_(std::move(events)) {}

ServerCore::~ServerCore() = default;

namespace {

bool try_bind(tcp::acceptor& acceptor, std::uint16_t port, std::error_code& ec) {
  std::error_code ignored;
  if (acceptor.is_open()) acceptor.close(ignored);
  acceptor.open(tcp::v4(), ec);
  if (ec) return false;
  // Lets a restarted PC take its port back while old connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) acceptor.close(ignored);
  return !ec;
}

}  // namespace

Expected<std::uint16_t, std::string> ServerCore::start(std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime_);
  std::error_code ec;
  const int attempts = port != 0 ? std::max(1, options_.bind_attempts) : 1;
  bool bound = false;
  for (int i = 0; i < attempts && !bound; ++i) {
    bound = try_bind(*acceptor, port, ec);
    if (!bound && i + 1 < attempts) std::this_thread::sleep_for(options_.bind_retry_delay);
  }
  if (!bound && port != 0) bound = try_bind(*acceptor, 0, ec);
  if (!bound) return unexpected("Couldn't listen for devices: " + ec.message());

  const std::uint16_t bound_port = acceptor->local_endpoint(ec).port();
  {
    std::lock_guard lock(mu_);
    port_ = bound_port;
    acceptor_ = acceptor;
  }
  events_.send(event::Listening{bound_port});
  transfers_->sweep_partial_files(transfers_->save_dir());
  asio::co_spawn(runtime_, accept_loop(shared_from_this(), acceptor), asio::detached);
  return bound_port;
}

std::uint16_t ServerCore::local_port() const {
  std::lock_guard lock(mu_);
  return port_;
}

asio::awaitable<void> ServerCore::accept_loop(std::shared_ptr<ServerCore> self, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    Strand strand = asio::make_strand(runtime_);
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: try again shortly rather than spin.
      asio::steady_timer pause(runtime_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    os::enable_keepalive(socket.native_handle());
    const auto remote = socket.remote_endpoint(ignored);
    const std::string address = remote.address().to_string();
    if (!admit(address)) {
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(self, std::move(socket), strand);
    asio::co_spawn(strand, connection->run(),
                   [self, address, connection](std::exception_ptr) { self->release_admission(address); });
  }
}

bool ServerCore::admit(const std::string& address) {
  std::lock_guard lock(mu_);
  if (connections_ >= options_.max_connections) return false;
  std::size_t& count = per_address_[address];
  if (count >= options_.max_connections_per_address) return false;
  ++connections_;
  ++count;
  return true;
}

void ServerCore::release_admission(const std::string& address) {
  std::lock_guard lock(mu_);
  if (connections_ > 0) --connections_;
  auto it = per_address_.find(address);
  if (it == per_address_.end()) return;
  if (it->second <= 1) {
    per_address_.erase(it);
  } else {
    --it->second;
  }
}

std::shared_ptr<SessionControl> ServerCore::register_session(const std::string& device_id, SessionHandle handle) {
  std::lock_guard lock(mu_);
  std::shared_ptr<SessionControl> replaced;
  auto it = registry_.find(device_id);
  if (it != registry_.end()) {
    replaced = std::move(it->second.control);
    it->second = std::move(handle);
  } else {
    registry_.emplace(device_id, std::move(handle));
  }
  return replaced;
}

bool ServerCore::deregister_session(const std::string& device_id, std::uint64_t connection_number) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(device_id);
  if (it == registry_.end() || it->second.connection_number != connection_number) return false;
  registry_.erase(it);
  return true;
}

void ServerCore::forget_session(const std::string& device_id) {
  std::lock_guard lock(mu_);
  registry_.erase(device_id);
}

void ServerCore::unpair(const std::string& device_id) {
  (void)trust_->remove(device_id);  // a save failure leaves the device forgotten for this run
  std::shared_ptr<SessionControl> control;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(device_id);
    if (it == registry_.end()) return;
    control = std::move(it->second.control);
    registry_.erase(it);
  }
  control->queue.push_last(Outgoing{Unpair{}});
  // The session ends after writing "unpair"; this bounds the wait for a peer
  // that does not read.
  auto timer = std::make_shared<asio::steady_timer>(runtime_, options_.close_delay);
  timer->async_wait([timer, control](std::error_code) { control->cancel(); });
}

bool ServerCore::send_to(const std::string& device_id, const std::optional<std::string>& capability,
                     const Message& message) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(device_id);
  if (it == registry_.end()) return false;
  if (capability) {
    const auto& caps = it->second.hello.capabilities;
    if (std::find(caps.begin(), caps.end(), *capability) == caps.end()) return false;
  }
  return it->second.control->send(message);
}

void ServerCore::broadcast(const Message& message, const std::string& capability,
                       const std::optional<std::string>& skip, const std::set<std::string>& skip_set) {
  std::lock_guard lock(mu_);
  for (const auto& [id, handle] : registry_) {
    if ((skip && *skip == id) || skip_set.count(id) != 0) continue;
    const auto& caps = handle.hello.capabilities;
    if (std::find(caps.begin(), caps.end(), capability) == caps.end()) continue;
    handle.control->send(message);
  }
}

std::optional<Hello> ServerCore::connected_peer(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = registry_.find(device_id);
  if (it == registry_.end()) return std::nullopt;
  return it->second.hello;
}

std::optional<SessionDirectory::Peer> ServerCore::session_of(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = registry_.find(device_id);
  if (it == registry_.end()) return std::nullopt;
  return Peer{it->second.hello.name, it->second.hello.capabilities, it->second.control};
}

std::shared_ptr<PairingSession> ServerCore::open_pairing_session(std::chrono::milliseconds lifetime) {
  auto session = new_pairing_session(lifetime);
  std::shared_ptr<PairingSession> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(pairing_, session);
  }
  if (previous) previous->used.store(true);
  return session;
}

void ServerCore::close_pairing_session() {
  std::shared_ptr<PairingSession> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(pairing_);
  }
  if (previous) previous->used.store(true);
}

std::shared_ptr<PairingSession> ServerCore::current_pairing_session() const {
  std::lock_guard lock(mu_);
  return pairing_;
}

}  // namespace tavo
