// What every tavo-peer command shares: its arguments, the identity and
// paired.json of its data directory, its output, the PC it talks to and the
// runtime its connections run on.
//
// Ownership: one PeerContext per process, owned by main; commands borrow it.
// Thread safety: used by the command's thread; paired.json may also be
// rewritten from the runtime thread, under paired_mu.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "device.hpp"
#include "output.hpp"
#include "paired_store.hpp"
#include "tavo/expected.hpp"
#include "tavo/identity.hpp"

namespace tavo::peer {

using namespace std::chrono_literals;
using json = tools::Json;

// Opening a connection and the hello exchange must each finish within this.
inline constexpr auto kNetworkDeadline = 10s;
// How long the session gets to end after we closed it or sent "unpair".
inline constexpr auto kCloseDeadline = 5s;
// Each address of a pairing URI gets this long to answer before the next.
inline constexpr auto kAddressDeadline = 3s;

// Prints "tavo-peer: <reason>" on stderr; returns the failing exit status.
int fail(const std::string& reason);

bool has_capability(const Hello& hello, const std::string& capability);

// The device's runtime: one thread is plenty for one PC.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `a` on the runtime and waits for it; past `deadline` the connection
  // is closed, which makes any network wait of `a` end with an error.
  template <class T>
  T run(asio::awaitable<T> a, std::shared_ptr<device::PcConnection> conn, std::chrono::milliseconds deadline) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(deadline) != std::future_status::ready) {
      asio::post(io_, [conn] { conn->close(); });
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct PeerContext {
  explicit PeerContext(Args a) : args(std::move(a)), paired_file(args.data_dir / kPairedFile) {}

  Expected<void, std::string> load_identity();
  // The hello this device sends.
  Hello my_hello() const;
  // --port, which must be given.
  Expected<std::uint16_t, std::string> port_flag() const;
  // Where to reach the PC: --host (127.0.0.1) and --port, which defaults to
  // the last port stored in paired.json. Sets host, port and paired.
  Expected<void, std::string> resolve_target();
  // TCP and TLS to host:port within `deadline`; the PC is not checked yet.
  Expected<std::shared_ptr<device::PcConnection>, std::string> open_connection(const std::string& to_host,
                                                                               std::uint16_t to_port,
                                                                               std::chrono::milliseconds deadline);
  // TLS to host:port, the PC's certificate against paired.json, then the
  // hello exchange. Sets conn.
  Expected<Hello, std::string> open_session();
  // The identity, the PC to reach and its session, announced on stdout as
  // peer_connected: how send and receive begin.
  Expected<Hello, std::string> open_announced_session();
  // Prints peer_connected for the PC's hello.
  void announce(const Hello& pc_hello);

  Expected<void, std::string> forget_pc(const std::string& pc_id);
  // Adds the PC, or replaces what was stored for its id.
  Expected<void, std::string> remember_pc(const std::string& pc_id, const std::string& pc_name,
                                          const std::string& at_host, std::uint16_t at_port);

  const Args args;
  const std::filesystem::path paired_file;
  tools::Output out;
  DeviceIdentity identity;
  std::vector<PairedPc> paired;
  std::mutex paired_mu;  // paired.json is rewritten from the runtime thread and from the command loop
  std::string host;
  std::uint16_t port = 0;
  // Declared before what runs on it, so all of that goes first.
  std::optional<Runtime> runtime;
  std::shared_ptr<device::PcConnection> conn;
};

}  // namespace tavo::peer
