// The application's handle on the service: every call goes to the core.
#include "server_core.hpp"
#include "tavo/server.hpp"

namespace tavo {

// Wraps a newly made core and hands its event receiver to the caller. Nothing listens yet: that
// begins with start. On failure the core's error text is passed on and no Server is made.
Expected<Server::Created, std::string> Server::create(asio::any_io_executor runtime, DeviceIdentity identity,
                                                      LocalDevice local, std::shared_ptr<TrustStore> trust,
                                                      std::filesystem::path save_dir, ServerOptions options) {
  auto made = ServerCore::create(std::move(runtime), std::move(identity), std::move(local), std::move(trust),
                                 std::move(save_dir), options);
  if (!made) return unexpected(std::move(made).error());
  std::shared_ptr<Server> server(new Server(std::move(made->server)));
  return Created{std::move(server), std::move(made->events)};
}

// May block the caller while a taken port is retried, and may return another port than the one
// asked for, so use the returned value.
Expected<std::uint16_t, std::string> Server::start(std::uint16_t port) { return core_->start(port); }
std::uint16_t Server::local_port() const { return core_->local_port(); }

// Opening a new session marks the previous one used, so a code or link made from the old one
// should be shown no longer.
std::shared_ptr<PairingSession> Server::open_pairing_session(std::chrono::milliseconds lifetime) {
  return core_->open_pairing_session(lifetime);
}
void Server::close_pairing_session() { core_->close_pairing_session(); }
std::shared_ptr<PairingSession> Server::current_pairing_session() const { return core_->current_pairing_session(); }

// Returns without waiting for the session to end: the farewell is queued, and a timer cancels the
// session after close_delay at the latest.
void Server::unpair(const std::string& device_id) { core_->unpair(device_id); }
// Without a capability the message goes to the device whatever its hello listed.
bool Server::send_to(const std::string& device_id, const std::optional<std::string>& capability,
                     const Message& message) {
  return core_->send_to(device_id, capability, message);
}
// The sender of a change can be left out through skip, and a whole group of devices through
// skip_set; either one is enough to exclude a device.
void Server::broadcast(const Message& message, const std::string& capability, const std::optional<std::string>& skip,
                       const std::set<std::string>& skip_set) {
  core_->broadcast(message, capability, skip, skip_set);
}
// A copy of the hello taken at the time of the call; the device may disconnect right after.
std::optional<Hello> Server::connected_peer(const std::string& device_id) const {
  return core_->connected_peer(device_id);
}

Expected<std::string, SendError> Server::offer_files(const std::string& device_id,
                                                     const std::vector<std::filesystem::path>& paths,
                                                     std::optional<std::string> /*purpose*/) {
  return core_->transfers().offer_files(device_id, paths);
}
// The transfer service is made in ServerCore::create, so these calls have a target even before
// start.
void Server::accept_offer(const std::string& transfer_id) { core_->transfers().accept_offer(transfer_id); }
void Server::decline_offer(const std::string& transfer_id) { core_->transfers().decline_offer(transfer_id); }
void Server::cancel_transfer(const std::string& transfer_id) { core_->transfers().cancel_transfer(transfer_id); }
std::optional<TransferInfo> Server::transfer(const std::string& transfer_id) const {
  return core_->transfers().transfer(transfer_id);
}

void Server::post_blocking(std::function<void()> work) { core_->post_blocking(std::move(work)); }
// start sweeps partial files only in the folder set at that moment, so set the folder before it if
// that one should be swept.
void Server::set_save_dir(std::filesystem::path dir) { core_->transfers().set_save_dir(std::move(dir)); }
std::filesystem::path Server::save_dir() const { return core_->transfers().save_dir(); }

// Returns a reference, not a copy, so it must not be kept beyond the server's life.
const LocalDevice& Server::local() const { return core_->local(); }
const ServerOptions& Server::options() const { return core_->options(); }
const std::shared_ptr<TrustStore>& Server::trust() const { return core_->trust(); }
asio::any_io_executor Server::runtime() const { return core_->runtime(); }

}  // namespace tavo
