// File transfers in both directions: the tables of offers, their answers
// and control messages, the data connections that stream them and the ends
// of incoming transfers. Private to the core; the ServerCore owns one and
// hands it transfer messages and data connections.
//
// Ownership: shared by the ServerCore and every task working on a transfer.
// Thread safety: every public member may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blocking_pool.hpp"
#include "tavo/events.hpp"
#include "tavo/expected.hpp"
#include "tavo/frame.hpp"
#include "tavo/protocol.hpp"
#include "tavo/server.hpp"
#include "tavo/tls_socket.hpp"
#include "tavo/transfer_record.hpp"

namespace tavo {

struct SessionControl;
struct OutgoingTransfer;
struct IncomingTransfer;
class IncomingReceiver;
class OutgoingSender;

// What the transfer service needs of the registered sessions.
class SessionDirectory {
 public:
  struct Peer {
    std::string name;
    std::vector<std::string> capabilities;
    std::shared_ptr<SessionControl> control;
  };
  virtual ~SessionDirectory() = default;
  virtual std::optional<Peer> session_of(const std::string& device_id) const = 0;
  // Queues `message` on the device's session; false when it has none.
  virtual bool send_to(const std::string& device_id, const std::optional<std::string>& capability,
                       const Message& message) = 0;
};

class TransferService : public std::enable_shared_from_this<TransferService> {
 public:
  TransferService(asio::any_io_executor runtime, const ServerOptions& options, EventSender events,
                  std::weak_ptr<SessionDirectory> sessions, std::shared_ptr<BlockingPool> pool,
                  std::filesystem::path save_dir);
  ~TransferService();

  // The application's operations; their contracts are written in tavo/server.hpp.
  Expected<std::string, SendError> offer_files(const std::string& device_id,
                                               const std::vector<std::filesystem::path>& paths);
  void accept_offer(const std::string& transfer_id);
  void decline_offer(const std::string& transfer_id);
  void cancel_transfer(const std::string& transfer_id);
  std::optional<TransferInfo> transfer(const std::string& transfer_id) const;
  void set_save_dir(std::filesystem::path dir);
  std::filesystem::path save_dir() const;
  // Deletes, on the blocking pool, the partial files that a process which
  // ended left in `folder`, the first time the folder is used.
  void sweep_partial_files(std::filesystem::path folder);

  // A transfer message received on a registered session.
  void handle_message(const std::string& peer_id, Message message);
  // A connection whose first message was data_open, served on the
  // connection's own task until it ends.
  asio::awaitable<void> serve_data_connection(TlsSocket& stream, FrameReader<TlsSocket>& reader,
                                              std::string peer_id, DataOpen open,
                                              std::uint64_t connection_number, std::function<void()> close);

 private:
  friend class IncomingReceiver;
  friend class OutgoingSender;

  void on_file_offer(const std::string& peer_id, FileOffer offer);
  std::shared_ptr<OutgoingTransfer> outgoing_of(const std::string& peer_id, const std::string& transfer_id);
  std::shared_ptr<IncomingTransfer> incoming_of(const std::string& transfer_id);
  bool send_to(const std::string& peer_id, const Message& message);

  // Interrupted, then failed unless a data connection comes back within the
  // resume window.
  void mark_outgoing_interrupted(const std::shared_ptr<OutgoingTransfer>& t);
  void mark_incoming_interrupted(const std::shared_ptr<IncomingTransfer>& t);
  // Both run as tasks of their own: they wait for the receive state's lock.
  void fail_incoming(std::shared_ptr<IncomingTransfer> t, std::string reason, bool tell_sender);
  void cancel_incoming(std::shared_ptr<IncomingTransfer> t, bool tell_sender);
  asio::awaitable<void> end_incoming(std::shared_ptr<IncomingTransfer> t, TransferState state, std::string reason,
                                     bool tell_sender);
  // Moves the verified files of an incoming transfer into its folder, in
  // order, once they are on disk. The first failure stays the answer for the
  // transfer from then on.
  asio::awaitable<Expected<void, std::string>> settle_received(std::shared_ptr<IncomingTransfer> t);
  // Settles in the background while receiving goes on, unless already doing so.
  void keep_settling(std::shared_ptr<IncomingTransfer> t);
  // Runs f() on the blocking pool and resumes with its result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
    return pool_->run(std::move(f));
  }

  const asio::any_io_executor runtime_;
  const ServerOptions options_;
  const EventSender events_;
  const std::weak_ptr<SessionDirectory> sessions_;
  const std::shared_ptr<BlockingPool> pool_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OutgoingTransfer>> outgoing_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<IncomingTransfer>> incoming_;  // guarded by mu_
  std::filesystem::path save_dir_;                                     // guarded by mu_
  std::set<std::filesystem::path> swept_dirs_;                         // guarded by mu_
};

}  // namespace tavo
