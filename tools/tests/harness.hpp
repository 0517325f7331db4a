// Integration harness: a PC (the real Server on a two-thread runtime, in a
// temporary data directory) and phones (the device library on a runtime of
// their own), all over real TLS on 127.0.0.1. Tests drive them from the test
// thread with blocking calls that all have deadlines.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "device.hpp"
#include "tavo/channel.hpp"
#include "tavo/server.hpp"
#include "temp_dir.hpp"

namespace tavo::test {

using namespace std::chrono_literals;

// Options with timings short enough for tests but far above scheduling noise.
ServerOptions fast_options();

// An identity in `dir` with its key kept unsealed (tests only).
DeviceIdentity make_test_identity(const std::filesystem::path& dir, const std::string& name);

// The names of the partial files (".tavo-part") in `dir`; none when it is missing.
std::vector<std::string> partial_files(const std::filesystem::path& dir);

class Runtime {
 public:
  explicit Runtime(int threads);
  ~Runtime();
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine on this runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds timeout = 10s) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      throw std::runtime_error("timed out waiting for the runtime");
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class Pc {
 public:
  explicit Pc(ServerOptions options = fast_options(), std::uint16_t port = 0);
  ~Pc();

  Server& server() { return *server_; }
  std::shared_ptr<Server> shared() { return server_; }
  TrustStore& trust() { return *trust_; }
  const DeviceIdentity& identity() const { return identity_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The next event, or nullopt after `timeout`.
  std::optional<Event> next_event(std::chrono::milliseconds timeout = 5s);
  // The next event, which must be of type E.
  template <class E>
  E expect_event(std::chrono::milliseconds timeout = 5s) {
    auto e = next_event(timeout);
    if (!e) {
      ADD_FAILURE() << "no event";
      return E{};
    }
    if (!std::holds_alternative<E>(*e)) {
      ADD_FAILURE() << "unexpected event #" << e->index();
      return E{};
    }
    return std::get<E>(std::move(*e));
  }
  void expect_no_event(std::chrono::milliseconds for_how_long);

 private:
  TempDir dir_;
  Runtime runtime_{2};
  DeviceIdentity identity_;
  std::shared_ptr<TrustStore> trust_;
  std::shared_ptr<Server> server_;
  std::optional<EventReceiver> events_;
  std::uint16_t port_ = 0;
};

// What a phone's background reader saw.
struct Closed {};
using Received = std::variant<Envelope, Closed, std::string /* read or decode error */>;

class Phone {
 public:
  explicit Phone(const std::string& name = "Phone",
                 std::vector<std::string> capabilities = {"clipboard.text", "clipboard.image", "file.receive"});
  // Another connection of the same device (same certificate).
  Phone(const DeviceIdentity& same_device, const std::string& name,
        std::vector<std::string> capabilities = {"clipboard.text", "clipboard.image", "file.receive"});
  ~Phone();

  const DeviceIdentity& identity() const { return identity_; }
  const std::string& id() const { return identity_.device_id; }
  Hello hello() const;

  // Makes `pc` trust this phone, as a completed pairing would.
  void pair_with(Pc& pc);

  // TLS connect; then a background reader collects everything received.
  bool connect(std::uint16_t port);
  // connect + hello + the PC's hello; for a paired phone.
  bool connect_and_hello(Pc& pc);
  bool send(const Message& m);
  bool send_raw(std::string_view payload);
  bool send_bytes(std::string_view bytes);

  std::optional<Received> next(std::chrono::milliseconds timeout = 5s);
  // The next message, which must be M (pings are skipped when skip_pings).
  template <class M>
  std::optional<M> expect(std::chrono::milliseconds timeout = 5s, bool skip_pings = true);
  // True when the connection ends (closed or error) within the timeout;
  // messages received meanwhile are discarded (pings answered if asked).
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  void close();
  // Stops reading from the socket: the PC's writes then back up.
  void stop_reading() { stop_reading_ = true; }

 private:
  asio::awaitable<void> read_loop(device::PcConnection* conn, std::shared_ptr<std::promise<void>> done);
  void finish_connection();

  TempDir dir_;
  std::string name_;
  std::vector<std::string> capabilities_;
  DeviceIdentity identity_;
  Runtime runtime_{1};
  std::unique_ptr<device::PcConnection> conn_;
  Receiver<Received> received_;
  Sender<Received> received_sender_;
  std::atomic<bool> stop_reading_{false};
  std::future<void> reader_done_;
};

// A data connection driven frame by frame from the test thread.
class DataLink {
 public:
  explicit DataLink(const DeviceIdentity& id);
  ~DataLink();
  bool connect(std::uint16_t port);
  bool send(const Message& m);
  bool send_frame(std::string_view payload);
  // Bytes as they are, with no framing.
  bool send_bytes(std::string_view bytes);
  // The next frame's payload; nullopt at the end of the connection or after
  // `timeout`.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 5s);
  std::optional<Envelope> read_message(std::chrono::milliseconds timeout = 5s);
  // True when the PC closes the connection within the timeout.
  bool closed_by_pc(std::chrono::milliseconds timeout = 5s);
  void close();

 private:
  DeviceIdentity identity_;
  Runtime runtime_{1};
  std::unique_ptr<device::PcConnection> conn_;
};

template <class M>
std::optional<M> Phone::expect(std::chrono::milliseconds timeout, bool skip_pings) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto r = next(std::max(left, 0ms));
    if (!r) {
      ADD_FAILURE() << "nothing received";
      return std::nullopt;
    }
    auto* env = std::get_if<Envelope>(&*r);
    if (env == nullptr) {
      auto* err = std::get_if<std::string>(&*r);
      ADD_FAILURE() << "connection ended" << (err ? ": " + *err : std::string());
      return std::nullopt;
    }
    if (skip_pings && std::holds_alternative<Ping>(env->message) && !std::is_same_v<M, Ping>) continue;
    if (auto* m = std::get_if<M>(&env->message)) return *m;
    ADD_FAILURE() << "unexpected message " << type_string(env->message);
    return std::nullopt;
  }
}

}  // namespace tavo::test
