// The core service as the application sees it: it listens for devices, runs
// one session per connection, keeps the registry of connected paired
// devices, moves files, and tells the application what happens through an
// unbounded event channel (events.hpp).
//
// Ownership: the Server is shared (std::shared_ptr) by the application; the
// service behind it lives as long as its connections need it.
// Thread safety: every member may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavo/events.hpp"
#include "tavo/expected.hpp"
#include "tavo/identity.hpp"
#include "tavo/pairing.hpp"
#include "tavo/protocol.hpp"
#include "tavo/transfer_info.hpp"
#include "tavo/trust_store.hpp"
#include "tavo/version.hpp"

namespace tavo {

// What this device says about itself in hello and pair_accept.
struct LocalDevice {
  std::string device_id;
  std::string name;
  std::string app_version = kAppVersion;
  std::vector<std::string> capabilities = {"clipboard.text", "clipboard.image", "file.receive"};
  std::string platform = "linux";

  Hello hello() const;
};

inline constexpr std::uint16_t kDefaultPort = 47637;

// Timing and limits of the service. Defaults are the product's values; tests
// and tools shorten the timings.
struct ServerOptions {
  using ms = std::chrono::milliseconds;
  ms handshake_timeout{10'000};  // TLS handshake, and hello-to-registration
  ms ping_interval{20'000};
  ms idle_timeout{50'000};
  ms resume_window{600'000};
  ms confirm_timeout{30'000};
  // A data connection on which no byte moved for this long is closed and its
  // transfer interrupted, so the device can resume on a new one.
  ms data_idle_timeout{60'000};
  ms bind_retry_delay{500};
  ms close_delay{200};  // between a rejection or unpair and the close
  int bind_attempts = 12;
  std::size_t max_connections = 128;
  std::size_t max_connections_per_address = 16;
  PublishOptions progress;
};

class ServerCore;

class Server {
 public:
  struct Created;

  // Builds the TLS configuration from the identity and the event channel.
  // `runtime` is the executor of the multi-threaded runtime that serves all
  // connections. Fails with the TLS library's reason.
  static Expected<Created, std::string> create(asio::any_io_executor runtime, DeviceIdentity identity,
                                               LocalDevice local, std::shared_ptr<TrustStore> trust,
                                               std::filesystem::path save_dir, ServerOptions options = {});

  // Binds 0.0.0.0:port (0: any free port) and starts accepting. A taken
  // non-zero port is retried bind_attempts times bind_retry_delay apart, then
  // any free port is used. Returns the bound port or
  // "Couldn't listen for devices: {error}". Emits Listening once.
  // REQUIRES: called once, not on a runtime thread (it may sleep for seconds).
  Expected<std::uint16_t, std::string> start(std::uint16_t port);
  std::uint16_t local_port() const;

  // Creates a pairing session valid for `lifetime` and makes it current; a
  // session that was current before becomes unusable.
  std::shared_ptr<PairingSession> open_pairing_session(std::chrono::milliseconds lifetime);
  // Takes the current session out of the slot, if any, and marks it used.
  void close_pairing_session();
  std::shared_ptr<PairingSession> current_pairing_session() const;

  // Forgets the device: removes it from the trust store and the registry,
  // sends it "unpair" and closes its session shortly after. No event.
  void unpair(const std::string& device_id);

  // Queues `message` for the device's registered session. False when it has
  // none, lacks `capability` (when given) or is ending.
  bool send_to(const std::string& device_id, const std::optional<std::string>& capability,
               const Message& message);
  // Queues a copy for every registered session that announced `capability`,
  // except `skip` and the ids in `skip_set`.
  void broadcast(const Message& message, const std::string& capability,
                 const std::optional<std::string>& skip, const std::set<std::string>& skip_set = {});
  // The hello of the device's registered session, if it has one.
  std::optional<Hello> connected_peer(const std::string& device_id) const;

  // Offers local files to a connected device that can receive them; returns
  // the new transfer's id. Nothing is registered or sent on a refusal.
  Expected<std::string, SendError> offer_files(const std::string& device_id,
                                               const std::vector<std::filesystem::path>& paths,
                                               std::optional<std::string> purpose = std::nullopt);
  // Answers to incoming offers and cancellation, either direction. Unknown
  // ids and transfers in other states are left alone.
  void accept_offer(const std::string& transfer_id);
  void decline_offer(const std::string& transfer_id);
  void cancel_transfer(const std::string& transfer_id);
  // A snapshot of a transfer's record, if the id is known.
  std::optional<TransferInfo> transfer(const std::string& transfer_id) const;

  // Runs `work` on the threads the core keeps for file work, in no order
  // with other work there. For callers that must never wait on a disk (a
  // window's thread): unpair saves the trust store, offer_files opens every
  // file. `work` must not wait on the runtime.
  void post_blocking(std::function<void()> work);

  // Where incoming transfers accepted from now on are saved.
  void set_save_dir(std::filesystem::path dir);
  std::filesystem::path save_dir() const;

  const LocalDevice& local() const;
  const ServerOptions& options() const;
  const std::shared_ptr<TrustStore>& trust() const;
  asio::any_io_executor runtime() const;

 private:
  explicit Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ServerCore> core_;
};

struct Server::Created {
  std::shared_ptr<Server> server;
  EventReceiver events;
};

}  // namespace tavo
