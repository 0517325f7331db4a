// The core service behind tavo/server.hpp: the registry of sessions, the
// admission counts and the pairing slot, and what the connection tasks reach
// of them; file transfers are its TransferService's. Private to the core.
//
// Ownership: shared (std::shared_ptr) by the application's Server and every
// connection task; lives as long as its last holder.
// Thread safety: every public member may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/events.hpp"
#include "tavo/expected.hpp"
#include "tavo/frame.hpp"
#include "tavo/identity.hpp"
#include "tavo/pairing.hpp"
#include "tavo/protocol.hpp"
#include "tavo/server.hpp"
#include "tavo/tls.hpp"
#include "tavo/tls_socket.hpp"
#include "tavo/transfer_record.hpp"
#include "tavo/trust_store.hpp"
#include "transfer_service.hpp"

namespace tavo {

class Connection;
struct SessionControl;

using TlsStream = TlsSocket;

class ServerCore : public SessionDirectory, public std::enable_shared_from_this<ServerCore> {
 public:
  struct Created;

  // The operations of the application's Server (tavo/server.hpp), which
  // forwards every call here; their contracts are written there.
  static Expected<Created, std::string> create(asio::any_io_executor runtime, DeviceIdentity identity,
                                               LocalDevice local, std::shared_ptr<TrustStore> trust,
                                               std::filesystem::path save_dir, ServerOptions options = {});
  ~ServerCore() override;

  Expected<std::uint16_t, std::string> start(std::uint16_t port);
  std::uint16_t local_port() const;
  std::shared_ptr<PairingSession> open_pairing_session(std::chrono::milliseconds lifetime);
  void close_pairing_session();
  std::shared_ptr<PairingSession> current_pairing_session() const;
  void unpair(const std::string& device_id);
  bool send_to(const std::string& device_id, const std::optional<std::string>& capability,
               const Message& message) override;
  std::optional<Peer> session_of(const std::string& device_id) const override;
  void broadcast(const Message& message, const std::string& capability,
                 const std::optional<std::string>& skip, const std::set<std::string>& skip_set = {});
  std::optional<Hello> connected_peer(const std::string& device_id) const;
  TransferService& transfers() const { return *transfers_; }
  void post_blocking(std::function<void()> work) { pool_->post(std::move(work)); }

  const LocalDevice& local() const { return local_; }
  const ServerOptions& options() const { return options_; }
  const std::shared_ptr<TrustStore>& trust() const { return trust_; }
  const EventSender& events() const { return events_; }
  asio::any_io_executor runtime() const { return runtime_; }

 private:
  friend class Connection;

  struct SessionHandle {
    Hello hello;
    std::shared_ptr<SessionControl> control;  // queue sender and cancellation
    std::uint64_t connection_number = 0;
  };

  ServerCore(asio::any_io_executor runtime, DeviceIdentity identity, LocalDevice local,
             std::shared_ptr<TrustStore> trust, ServerOptions options, TlsContext tls, EventSender events);

  // Holds `self` for its whole life: it may first run after the caller has
  // dropped its reference.
  asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> self, std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  bool admit(const std::string& address);
  void release_admission(const std::string& address);

  // Registry changes made by sessions, each under mu_. register_session
  // returns the replaced entry's control, to be cancelled after the lock is
  // released; deregister_session says whether the entry was this connection's.
  std::shared_ptr<SessionControl> register_session(const std::string& device_id, SessionHandle handle);
  bool deregister_session(const std::string& device_id, std::uint64_t connection_number);
  void forget_session(const std::string& device_id);
  // Empties the pairing slot after a completed pairing.
  void clear_pairing_slot() { close_pairing_session(); }

  const asio::any_io_executor runtime_;
  const DeviceIdentity identity_;
  const LocalDevice local_;
  const std::shared_ptr<TrustStore> trust_;
  const ServerOptions options_;
  const TlsContext tls_;
  const EventSender events_;
  std::atomic<std::uint64_t> next_connection_number_{1};

  mutable std::mutex mu_;
  std::uint16_t port_ = 0;                             // guarded by mu_
  std::map<std::string, SessionHandle> registry_;      // guarded by mu_
  std::size_t connections_ = 0;                        // guarded by mu_
  std::map<std::string, std::size_t> per_address_;     // guarded by mu_
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;  // guarded by mu_
  std::shared_ptr<PairingSession> pairing_;            // guarded by mu_; the slot

  // File work, trust-store saves included, never runs on the runtime's threads.
  const std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>();
  std::shared_ptr<TransferService> transfers_;  // set once by create()
};

struct ServerCore::Created {
  std::shared_ptr<ServerCore> server;
  EventReceiver events;
};

}  // namespace tavo
