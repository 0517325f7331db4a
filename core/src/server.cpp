/*
 * Listens for devices, limits how many connections are admitted, and keeps the table of live
 * sessions through which messages go out, along with the current pairing session. create builds
 * the core and then its transfer service; start binds the port and spawns the accept loop, which
 * gives each admitted connection its own strand and coroutine. Sessions are entered and removed by
 * device id, and sending looks them up there. The port, acceptor, admission counts, session table
 * and pairing session are touched here only under mu_.
 */
#include "server_core.hpp"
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

#include <thread>

#include "os.hpp"
#include "os_sockets.hpp"
#include "transfer_tables.hpp"

namespace tavo {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
// Awaiting with this token returns the error code in a tuple instead of throwing, so the accept
// loop can decide on each error where it occurs.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Hello LocalDevice::hello() const {
  // Both ends of the range are the same constant, so exactly one protocol version is offered.
  return Hello{device_id, name, platform, app_version, ProtocolRange{PROTOCOL_VERSION, PROTOCOL_VERSION},
               capabilities};
}

// ---------------------------------------------------------------- ServerCore

Expected<ServerCore::Created, std::string> ServerCore::create(asio::any_io_executor runtime, DeviceIdentity identity,
                                                      LocalDevice local, std::shared_ptr<TrustStore> trust,
                                                      std::filesystem::path save_dir, ServerOptions options) {
  // Built while identity still holds its value, since it is moved into the core below; a failure
  // returns before any core exists.
  auto tls = build_server_tls_config(identity);
  if (!tls) return unexpected(std::move(tls).error());
  auto [sender, receiver] = make_channel<Event>();
  std::shared_ptr<ServerCore> server(new ServerCore(runtime, std::move(identity), std::move(local),
                                                    std::move(trust), options, std::move(*tls), sender));
  // Set after construction because the service is handed a shared pointer to the core, which the
  // constructor could not supply. The core got copies of runtime and sender above, so the
  // originals can be moved here.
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

// Can be called again with the same acceptor: one left open is closed first, and a failure leaves
// it closed with the cause in ec.
bool try_bind(tcp::acceptor& acceptor, std::uint16_t port, std::error_code& ec) {
  std::error_code ignored;
  if (acceptor.is_open()) acceptor.close(ignored);
  // Opened here rather than by Asio, which would leave it inheritable.
  auto fd = os::open_tcp_v4_socket();
  if (!fd) {
    ec = fd.error();
    return false;
  }
  acceptor.assign(tcp::v4(), *fd, ec);
  if (ec) {
    // The acceptor owns the descriptor only once assign succeeds, so on failure it has to be
    // closed here or it would leak.
    os::close_socket(*fd);
    return false;
  }
  // Lets a restarted PC take its port back while old connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The accept loop waits for readiness and then accepts itself.
  if (!ec) acceptor.non_blocking(true, ec);
  // Closing reports into ignored so that ec still carries the first failed step's error to the
  // caller.
  if (ec) acceptor.close(ignored);
  return !ec;
}

// Waits for the next connection and accepts it close-on-exec (Asio's own
// accept would leave it inheritable). Errors are the listener's, or
// would_block when the connection went away before it was taken.
asio::awaitable<std::tuple<std::error_code, tcp::socket>> accept_next(tcp::acceptor& acceptor, Strand strand) {
  // Bound to the connection's strand from the beginning, so later operations on the socket
  // complete there and not on the accept loop's executor.
  tcp::socket socket(strand);
  auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  auto fd = os::accept_connection(acceptor.native_handle());
  if (!fd) co_return std::tuple{fd.error(), std::move(socket)};
  socket.assign(tcp::v4(), *fd, ec);
  if (ec) os::close_socket(*fd);
  co_return std::tuple{ec, std::move(socket)};
}

}  // namespace

// Returns the port really bound, which differs from the requested one when that stays taken.
// Blocks the calling thread during the pauses between attempts.
Expected<std::uint16_t, std::string> ServerCore::start(std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime_);
  std::error_code ec;
  // Port 0 gets a single attempt, as there is no particular port to wait for. For a fixed port, a
  // bind_attempts of 0 or less still gives one try.
  const int attempts = port != 0 ? std::max(1, options_.bind_attempts) : 1;
  bool bound = false;
  for (int i = 0; i < attempts && !bound; ++i) {
    bound = try_bind(*acceptor, port, ec);
    // No pause after the last attempt: with bind_attempts at 3 there are at most two sleeps before
    // the fallback below.
    if (!bound && i + 1 < attempts) std::this_thread::sleep_for(options_.bind_retry_delay);
  }
  // Port 0 lets the system pick a free port, so a port held by another program does not stop the
  // service.
  if (!bound && port != 0) bound = try_bind(*acceptor, 0, ec);
  if (!bound) return unexpected("Couldn't listen for devices: " + ec.message());

  const std::uint16_t bound_port = acceptor->local_endpoint(ec).port();
  {
    // Stored before the Listening event goes out, so whoever reacts to the event already gets the
    // right answer from local_port.
    std::lock_guard lock(mu_);
    port_ = bound_port;
    acceptor_ = acceptor;
  }
  events_.send(event::Listening{bound_port});
  transfers_->sweep_partial_files(transfers_->save_dir());
  // The coroutine holds shared pointers to the core and the acceptor, so both live until the loop
  // returns.
  asio::co_spawn(runtime_, accept_loop(shared_from_this(), acceptor), asio::detached);
  return bound_port;
}

std::uint16_t ServerCore::local_port() const {
  std::lock_guard lock(mu_);
  return port_;
}

asio::awaitable<void> ServerCore::accept_loop(std::shared_ptr<ServerCore> self, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    // A fresh strand for each connection: its own handlers never run at the same time, while
    // different connections can still run in parallel.
    Strand strand = asio::make_strand(runtime_);
    auto [ec, socket] = co_await accept_next(*acceptor, strand);
    if (ec) {
      // A closed acceptor or an aborted wait is the way this loop ends; other errors only skip the
      // current pass.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec == std::errc::operation_would_block) continue;
      // Out of descriptors and the like: try again shortly rather than spin.
      asio::steady_timer pause(runtime_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    os::enable_keepalive(socket.native_handle());
    const auto remote = socket.remote_endpoint(ignored);
    // The address without its port, so all connections from one host share one count.
    const std::string address = remote.address().to_string();
    if (!admit(address)) {
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(self, std::move(socket), strand);
    // The completion handler runs whether run returns or throws, so the admitted slot is given
    // back either way. Capturing connection keeps the object alive for as long as its coroutine.
    asio::co_spawn(strand, connection->run(),
                   [self, address, connection](std::exception_ptr) { self->release_admission(address); });
  }
}

// Each true must be matched by one release_admission with the same address. With a limit of 4 per
// address, the fourth connection raises the count from 3 to 4 and the fifth is refused. The total
// is checked first, so a full server adds no entry for the address.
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
    // The last connection from an address removes its entry, so the map does not grow with every
    // address ever seen.
    per_address_.erase(it);
  } else {
    --it->second;
  }
}

// Keeps one session per device, the newest. The control of the one it displaces is returned for
// the caller to deal with, or null when there was none.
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

// The number tells a session from its successor: if connection 7 was replaced by 8, the late end
// of 7 finds 8 registered, returns false and leaves the entry alone.
bool ServerCore::deregister_session(const std::string& device_id, std::uint64_t connection_number) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(device_id);
  if (it == registry_.end() || it->second.connection_number != connection_number) return false;
  registry_.erase(it);
  return true;
}

// Unlike deregister_session, removes whichever session is registered, and does not cancel it.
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
    // Out of the table at once, so send_to and broadcast no longer reach the device; the control
    // taken above is still good for the farewell.
    registry_.erase(it);
  }
  control->queue.push_last(Outgoing{Unpair{}});
  // The session ends after writing "unpair"; this bounds the wait for a peer
  // that does not read.
  auto timer = std::make_shared<asio::steady_timer>(runtime_, options_.close_delay);
  // The handler holds the timer as well as the control; without that the timer would be destroyed
  // on return and its wait cut short.
  timer->async_wait([timer, control](std::error_code) { control->cancel(); });
}

// False when the device has no session, when its hello lacks the requested capability, or when the
// session's own send returns false.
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

// Send results are ignored, so one session that refuses the message does not keep it from the
// rest.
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

// Copies the name and capabilities and shares the control, so the result stays usable after the
// lock is released, even if the session has since left the table.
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
  // Whoever still holds the replaced session sees it as used, so at most one stays open for
  // pairing.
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

// Null when none is open. Neither the used flag nor the lifetime is checked here, so the caller
// has to look at them.
std::shared_ptr<PairingSession> ServerCore::current_pairing_session() const {
  std::lock_guard lock(mu_);
  return pairing_;
}

}  // namespace tavo
