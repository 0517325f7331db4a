/*
 * Puts blocking calls around asynchronous connections: the test thread hands a coroutine to a
 * Runtime, whose threads execute it, and waits for the result. Pc starts a server and hands its
 * events to the test in order. Phone adds a reader coroutine that pushes what it receives into a
 * channel for the test to drain, while DataLink has no reader and pulls a frame only when asked.
 * connect() has to come before sending, reading or closing, and a Phone's reader has to finish
 * before its connection is replaced or destroyed.
 */
#include "harness.hpp"

#include "testing.hpp"

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::test {

namespace {
// Returns its input unchanged and never nullopt, so protection cannot be the step that makes
// creating a test identity fail.
class PlainProtector final : public KeyProtector {
 public:
  std::optional<Bytes> protect(std::span<const std::uint8_t> p) override { return Bytes(p.begin(), p.end()); }
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> s) override { return Bytes(s.begin(), s.end()); }
};
}  // namespace

ServerOptions fast_options() {
  ServerOptions o;
  o.handshake_timeout = 2000ms;
  o.ping_interval = 1000ms;
  // Keep this well above ping_interval: pings due at 1000 and 2000 ms both fall before 2500 ms.
  o.idle_timeout = 2500ms;
  o.bind_retry_delay = 20ms;
  o.close_delay = 200ms;
  return o;
}

DeviceIdentity make_test_identity(const std::filesystem::path& dir, const std::string& name) {
  PlainProtector protector;
  auto id = load_or_create_identity(dir, name, protector);
  if (!id) throw std::runtime_error(id.error().text());
  return *id;
}

std::vector<std::string> partial_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code, a missing directory gives the end iterator instead of throwing, so the
  // loop is skipped. The iteration order is unspecified, so sort before comparing several names.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".tavo-part") out.push_back(e.path().filename().string());
  }
  return out;
}

// The work guard keeps io_.run() from returning while nothing is queued; without it the threads
// could exit before the first coroutine arrives.
Runtime::Runtime(int threads) : guard_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  // Makes run() return even with coroutines still suspended. The joins below would otherwise wait
  // for them, and destroying a joinable thread terminates the process.
  io_.stop();
  for (auto& t : threads_) t.join();
}

Pc::Pc(ServerOptions options, std::uint16_t port) {
  identity_ = make_test_identity(dir_ / "data", "Test PC");
  trust_ = load_trust_store(dir_ / "data/trusted.json");
  LocalDevice local{identity_.device_id, "Test PC"};
  auto created = Server::create(runtime_.executor(), identity_, local, trust_, dir_ / "received", options);
  if (!created) throw std::runtime_error(created.error());
  server_ = created->server;
  // Takes the receiver before start(), so the Listening event is there to be read below. Reading
  // it here means a test's first expect_event() sees what the test itself caused.
  events_.emplace(std::move(created->events));
  auto bound = server_->start(port);
  if (!bound) throw std::runtime_error(bound.error());
  port_ = *bound;
  auto listening = expect_event<event::Listening>();
  EXPECT_EQ(listening.port, port_);
}

Pc::~Pc() = default;

std::optional<Event> Pc::next_event(std::chrono::milliseconds timeout) { return events_->receive_for(timeout); }

void Pc::expect_no_event(std::chrono::milliseconds for_how_long) {
  // A passing check takes the whole duration. An event that does arrive is consumed as well as
  // reported.
  if (auto e = next_event(for_how_long)) ADD_FAILURE() << "unexpected event #" << e->index();
}

Phone::Phone(const std::string& name, std::vector<std::string> capabilities)
    : name_(name), capabilities_(std::move(capabilities)) {
  identity_ = make_test_identity(dir_ / "id", name);
  auto [s, r] = make_channel<Received>();
  received_sender_ = std::move(s);
  received_ = std::move(r);
}

Phone::Phone(const DeviceIdentity& same_device, const std::string& name, std::vector<std::string> capabilities)
    : name_(name), capabilities_(std::move(capabilities)), identity_(same_device) {
  auto [s, r] = make_channel<Received>();
  received_sender_ = std::move(s);
  received_ = std::move(r);
}

// The reader uses conn_ and received_sender_, which are destroyed before runtime_ joins its
// thread, so it has to be finished first.
Phone::~Phone() { finish_connection(); }

// Closes the current connection, waits for its reader and forgets what it
// received, so the next connection starts clean.
void Phone::finish_connection() {
  if (!conn_) return;
  // A paused reader polls this flag and would never notice the close; clearing it lets the loop
  // reach receive() again and end.
  stop_reading_ = false;
  close();
  // The future is not valid when open() failed on the first connection, as no reader was started
  // then.
  if (reader_done_.valid() && reader_done_.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "reader did not stop";
  }
  while (received_.try_receive()) {
  }
}

Hello Phone::hello() const { return device::device_hello(identity_, name_, "android", capabilities_); }

void Phone::pair_with(Pc& pc) { ASSERT_TRUE(pc.trust().add(new_trusted_peer(id(), name_, "android"))); }

bool Phone::connect(std::uint16_t port) {
  auto ctx = device::client_context(identity_);
  if (!ctx) return false;
  // Done only once the context exists, so a failure above leaves the current connection as it was.
  // The old reader must be gone before conn_ is overwritten, because it holds a raw pointer to it.
  finish_connection();
  conn_ = std::make_unique<device::PcConnection>(runtime_.executor(), *ctx);
  auto opened = runtime_.run(conn_->open("127.0.0.1", port));
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return false;
  }
  auto done = std::make_shared<std::promise<void>>();
  reader_done_ = done->get_future();
  asio::co_spawn(runtime_.io(), read_loop(conn_.get(), done), asio::detached);
  return true;
}

bool Phone::connect_and_hello(Pc& pc) {
  if (!connect(pc.port()) || !send(hello())) return false;
  auto reply = expect<Hello>();
  return reply && reply->device_id == pc.identity().device_id;
}

asio::awaitable<void> Phone::read_loop(device::PcConnection* conn, std::shared_ptr<std::promise<void>> done) {
  for (;;) {
    auto r = co_await conn->receive();
    if (!r) {
      // The outcome is queued before the promise is set, so finish_connection() drains it too and
      // the next connection does not start with an old ending.
      received_sender_.send(r.error());
      done->set_value();
      co_return;
    }
    if (!*r) {
      received_sender_.send(Closed{});
      done->set_value();
      co_return;
    }
    received_sender_.send(std::move(**r));
    // Checked after delivery, so a message already being received when stop_reading() is called
    // still reaches the channel. The flag is polled every 50 ms.
    while (stop_reading_) {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

bool Phone::send(const Message& m) {
  auto r = runtime_.run(conn_->send(m));
  return r.has_value();
}

bool Phone::send_raw(std::string_view payload) {
  auto r = runtime_.run(device::testing::send_raw(*conn_, as_bytes(payload)));
  return r.has_value();
}

bool Phone::send_bytes(std::string_view bytes) {
  auto r = runtime_.run(device::testing::send_bytes(*conn_, as_bytes(bytes)));
  return r.has_value();
}

std::optional<Received> Phone::next(std::chrono::milliseconds timeout) { return received_.receive_for(timeout); }

bool Phone::wait_closed(std::chrono::milliseconds timeout) {
  // Fixed once, so a steady stream of messages cannot extend the wait: each pass gets only the
  // time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto r = next(left);
    if (!r) return false;
    if (!std::holds_alternative<Envelope>(*r)) return true;
  }
}

void Phone::close() {
  // Closing runs on the runtime's single thread, the same one that runs the reader. The pointer is
  // a parameter rather than a capture, so it lives in the coroutine's own frame.
  runtime_.run([](device::PcConnection* c) -> asio::awaitable<void> {
    c->close();
    co_return;
  }(conn_.get()));
}

DataLink::DataLink(const DeviceIdentity& id) : identity_(id) {}

DataLink::~DataLink() {
  if (conn_) close();
}

bool DataLink::connect(std::uint16_t port) {
  auto ctx = device::client_context(identity_);
  if (!ctx) return false;
  conn_ = std::make_unique<device::PcConnection>(runtime_.executor(), *ctx);
  auto opened = runtime_.run(conn_->open("127.0.0.1", port));
  return opened.has_value();
}

bool DataLink::send(const Message& m) { return runtime_.run(conn_->send(m)).has_value(); }

bool DataLink::send_frame(std::string_view payload) {
  return runtime_.run(device::testing::send_raw(*conn_, as_bytes(payload))).has_value();
}

bool DataLink::send_bytes(std::string_view bytes) {
  return runtime_.run(device::testing::send_bytes(*conn_, as_bytes(bytes))).has_value();
}

std::optional<std::string> DataLink::read_frame(std::chrono::milliseconds timeout) {
  auto* conn = conn_.get();
  return runtime_.run(
      [](device::PcConnection* c) -> asio::awaitable<std::optional<std::string>> {
        auto f = co_await c->reader().next_frame();
        // A read error and a clean end both give nullopt. A timeout does not get here: run()
        // records a test failure and throws.
        if (!f || !*f) co_return std::nullopt;
        co_return std::string(reinterpret_cast<const char*>((*f)->data()), (*f)->size());
      }(conn),
      timeout);
}

std::optional<Envelope> DataLink::read_message(std::chrono::milliseconds timeout) {
  auto frame = read_frame(timeout);
  if (!frame) return std::nullopt;
  // A frame that does not decode also gives nullopt, so callers cannot tell it from the end of the
  // connection.
  auto env = decode_message(*frame);
  if (!env) return std::nullopt;
  return std::move(*env);
}

bool DataLink::closed_by_pc(std::chrono::milliseconds timeout) {
  try {
    // Any frame, even a valid one, counts as not closed. A timeout arrives as the exception below,
    // after run() has already recorded a failure.
    return !read_frame(timeout).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void DataLink::close() {
  runtime_.run([](device::PcConnection* c) -> asio::awaitable<void> {
    c->close();
    co_return;
  }(conn_.get()));
}

}  // namespace tavo::test
