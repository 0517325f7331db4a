// The core service behind tavo/server.hpp: the registry of sessions, the
// admission counts, the pairing slot and the transfer tables, and what the
// connection tasks and the transfer code reach of them. Private to the core.
//
// Ownership: shared (std::shared_ptr) by the application's Server and every
// connection task; lives as long as its last holder.
// Thread safety: every public member may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include "tavo/transfer.hpp"
#include "tavo/trust_store.hpp"

namespace tavo {

class Connection;
class IncomingReceiver;
struct SessionControl;
struct OutgoingTransfer;
struct IncomingTransfer;

using TlsStream = TlsSocket;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  struct Created;

  // The operations of the application's Server (tavo/server.hpp), which
  // forwards every call here; their contracts are written there.
  static Expected<Created, std::string> create(asio::any_io_executor runtime, DeviceIdentity identity,
                                               LocalDevice local, std::shared_ptr<TrustStore> trust,
                                               std::filesystem::path save_dir, ServerOptions options = {});
  ~ServerCore();

  Expected<std::uint16_t, std::string> start(std::uint16_t port);
  std::uint16_t local_port() const;
  std::shared_ptr<PairingSession> open_pairing_session(std::chrono::milliseconds lifetime);
  void close_pairing_session();
  std::shared_ptr<PairingSession> current_pairing_session() const;
  void unpair(const std::string& device_id);
  bool send_to(const std::string& device_id, const std::optional<std::string>& capability,
               const Message& message);
  void broadcast(const Message& message, const std::string& capability,
                 const std::optional<std::string>& skip, const std::set<std::string>& skip_set = {});
  std::optional<Hello> connected_peer(const std::string& device_id) const;
  Expected<std::string, SendError> offer_files(const std::string& device_id,
                                               const std::vector<std::filesystem::path>& paths,
                                               std::optional<std::string> purpose = std::nullopt);
  void accept_offer(const std::string& transfer_id);
  void decline_offer(const std::string& transfer_id);
  void cancel_transfer(const std::string& transfer_id);
  std::optional<TransferInfo> transfer(const std::string& transfer_id) const;
  void set_save_dir(std::filesystem::path dir);
  std::filesystem::path save_dir() const;

  const LocalDevice& local() const { return local_; }
  const ServerOptions& options() const { return options_; }
  const std::shared_ptr<TrustStore>& trust() const { return trust_; }
  const EventSender& events() const { return events_; }
  asio::any_io_executor runtime() const { return runtime_; }

 private:
  friend class Connection;
  friend class IncomingReceiver;

  struct SessionHandle {
    Hello hello;
    std::shared_ptr<SessionControl> control;  // queue sender and cancellation
    std::uint64_t connection_number = 0;
  };

  ServerCore(asio::any_io_executor runtime, DeviceIdentity identity, LocalDevice local,
         std::shared_ptr<TrustStore> trust, std::filesystem::path save_dir, ServerOptions options,
         TlsContext tls, EventSender events);

  // Holds `self` for its whole life: it may first run after the caller has
  // dropped its reference.
  asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> self, std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  bool admit(const std::string& address);
  void release_admission(const std::string& address);

  // Seams to the file-transfer code: a transfer message received on a
  // registered session, and a connection whose first message was data_open
  // (served on the connection's own task until it ends).
  void handle_transfer_message(const std::string& peer_id, Message message);
  asio::awaitable<void> serve_data_connection(TlsStream& stream, FrameReader<TlsStream>& reader,
                                              std::string peer_id, DataOpen open,
                                              std::uint64_t connection_number, std::function<void()> close);
  asio::awaitable<void> serve_outgoing_data(TlsStream& stream, FrameReader<TlsStream>& reader,
                                            std::shared_ptr<OutgoingTransfer> t, std::string peer_id, DataOpen open,
                                            std::uint64_t connection_number, std::function<void()> close);
  asio::awaitable<void> receive_incoming_data(TlsStream& stream, FrameReader<TlsStream>& reader,
                                              std::shared_ptr<IncomingTransfer> t, std::string peer_id,
                                              DataOpen open, std::uint64_t connection_number,
                                              std::function<void()> close);
  void mark_outgoing_interrupted(const std::shared_ptr<OutgoingTransfer>& t);
  void mark_incoming_interrupted(const std::shared_ptr<IncomingTransfer>& t);
  // Both run as tasks of their own: they wait for the receive state's lock.
  void fail_incoming(std::shared_ptr<IncomingTransfer> t, std::string reason, bool tell_sender);
  void cancel_incoming(std::shared_ptr<IncomingTransfer> t, bool tell_sender);
  asio::awaitable<void> end_incoming(std::shared_ptr<IncomingTransfer> t, TransferState state, std::string reason,
                                     bool tell_sender);
  // Moves the verified files of an incoming transfer into the save folder,
  // in order, once they are on disk. Returns the first failure's text, which
  // stays the answer for the transfer from then on.
  asio::awaitable<std::string> settle_received(std::shared_ptr<IncomingTransfer> t);
  // Settles in the background while receiving goes on, unless already doing so.
  void keep_settling(std::shared_ptr<IncomingTransfer> t);
  void on_file_offer(const std::string& peer_id, FileOffer offer);
  // Deletes, on the blocking pool, the partial files that a process which
  // ended left in `folder`, the first time the folder is used.
  void sweep_partial_files(std::filesystem::path folder);
  // An outgoing transfer offered to `peer_id`, or an incoming one by id.
  std::shared_ptr<OutgoingTransfer> outgoing_of(const std::string& peer_id, const std::string& transfer_id);
  std::shared_ptr<IncomingTransfer> incoming_of(const std::string& transfer_id);
  // Runs f() on the blocking pool and resumes with its result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking(F f);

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
  std::map<std::string, std::shared_ptr<OutgoingTransfer>> outgoing_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<IncomingTransfer>> incoming_;  // guarded by mu_

  // File work never runs on the runtime's threads.
  // A sync that ends a received file can hold a thread for a while; the
  // others keep reading and writing for the transfers around it.
  asio::thread_pool blocking_pool_{4};

  mutable std::mutex save_dir_mu_;
  std::filesystem::path save_dir_;              // guarded by save_dir_mu_
  std::set<std::filesystem::path> swept_dirs_;  // guarded by save_dir_mu_
};

struct ServerCore::Created {
  std::shared_ptr<ServerCore> server;
  EventReceiver events;
};

}  // namespace tavo
