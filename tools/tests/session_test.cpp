// The connection handshake and peer sessions, end to end over TLS.
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include "harness.hpp"

namespace tavo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the hello by hand so that tests can send what a real client would not. protocol is pasted
// into the body as raw text, so it must be empty or start with a comma. The two closing braces end
// the body and then the message.
std::string hello_json(const std::string& id, const std::string& protocol) {
  return R"({"v":1,"type":"hello","id":"x","body":{"deviceId":")" + id +
         R"(","name":"Raw","platform":"android","appVersion":"9")" + protocol + "}}";
}

// Rejections before registration: exact code and text, then the close.
TEST(Handshake, RejectionsCarryTheirCodesThenClose) {
  Pc pc;
  Phone paired("Paired");
  paired.pair_with(pc);
  Phone stranger("Stranger");

  struct Case {
    const char* name;
    Phone* phone;
    std::vector<std::string> payloads;  // raw frames; all but the last are answered first
    const char* code;
    const char* text;
  };
  // Differs from the id of the paired phone, so that case presents a valid certificate with
  // somebody else's id.
  const std::string other_id(64, 'a');
  const std::vector<Case> cases = {
      {"identity mismatch", &paired, {hello_json(other_id, "")}, "identity_mismatch",
       "hello does not match certificate"},
      {"unsupported version", &paired, {hello_json(paired.id(), R"(,"protocol":{"min":2,"max":3})")},
       "unsupported_version", "no common protocol version"},
      {"max 0", &paired, {hello_json(paired.id(), R"(,"protocol":{"min":0,"max":0})")}, "unsupported_version",
       "no common protocol version"},
      {"ping first", &paired, {R"({"v":1,"type":"ping","id":"x","body":{"seq":1}})"}, "unauthorized",
       "hello required"},
      {"unknown type first", &paired, {R"({"v":1,"type":"Hello","id":"x"})"}, "unauthorized", "hello required"},
      {"data_open unpaired", &stranger,
       {R"({"v":1,"type":"data_open","id":"x","body":{"transferId":"t","token":"k"}})"}, "unauthorized",
       "not paired"},
      {"clipboard before pairing", &stranger,
       {hello_json(stranger.id(), ""),
        R"({"v":1,"type":"clipboard","id":"x","body":{"eventId":"e","origin":"o","seq":1,"mime":"text/plain","encoding":"utf8","content":"hi","sha256":"00"}})"},
       "unauthorized", "pairing required"},
      {"malformed first", &paired, {"not json"}, "malformed", "malformed message: not JSON"},
      {"bad body", &paired, {R"({"v":1,"type":"hello","id":"x","body":{}})"}, "malformed",
       "malformed message: bad hello body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phone& phone = *c.phone;
    // Each case gets a new connection, because the rejection before it closed the last one. The
    // phones keep their identity and pairing between cases.
    ASSERT_TRUE(phone.connect(pc.port()));
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      ASSERT_TRUE(phone.send_raw(c.payloads[i]));
      // Reading the reply to every frame but the last leaves the rejection as the next message.
      // Only the clipboard case has two frames: its hello is answered, and the frame after it is
      // refused.
      if (i + 1 < c.payloads.size()) {
        ASSERT_TRUE(phone.expect<Hello>());
      }
    }
    // Taken after the send, so the server may have started its delay a little earlier. The bound
    // of 150 ms leaves room for that.
    const auto sent = Clock::now();
    auto error = phone.expect<ErrorBody>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.text);
    EXPECT_FALSE(error->ref);
    EXPECT_TRUE(phone.wait_closed());
    // The delay is not checked for malformed input, only that the error arrives and the connection
    // closes.
    if (std::string_view(c.code) != "malformed") {
      EXPECT_GE(Clock::now() - sent, 150ms);  // closed about 200 ms after the rejection
    }
    phone.close();
  }
  // None of the rejected connections may have been registered, so no connect or disconnect event
  // is waiting.
  pc.expect_no_event(100ms);
}

TEST(Handshake, HelloVersionsAndCapabilities) {
  Pc pc;
  Phone phone("Phone");
  phone.pair_with(pc);
  // A range containing 1, or no range at all, is accepted and answered 1..1.
  struct Case {
    std::string json;
    ProtocolRange announced;
  };
  // The event reports the range as the phone announced it, 0..5 here, while the reply stays at
  // 1..1. A hello with no range counts as 1..1.
  for (const Case& c : {Case{R"(,"protocol":{"min":0,"max":5})", {0, 5}}, Case{"", {1, 1}}}) {
    ASSERT_TRUE(phone.connect(pc.port()));
    ASSERT_TRUE(phone.send_raw(hello_json(phone.id(), c.json)));
    auto reply = phone.expect<Hello>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->device_id, pc.identity().device_id);
    EXPECT_EQ(reply->name, "Test PC");
    EXPECT_EQ(reply->app_version, "1.0.1");
    EXPECT_EQ(reply->protocol, (ProtocolRange{1, 1}));
    EXPECT_EQ(reply->capabilities,
              (std::vector<std::string>{"clipboard.text", "clipboard.image", "file.receive"}));
    auto connected = pc.expect_event<event::PeerConnected>();
    EXPECT_EQ(connected.hello.device_id, phone.id());
    EXPECT_EQ(connected.hello.protocol, c.announced);
    // The raw hello has no capabilities field, which must read as an empty list and not as an
    // error.
    EXPECT_TRUE(connected.hello.capabilities.empty());
    // Closing and then taking the disconnect event keeps the next case from replacing a live
    // session or finding an old event in the queue.
    phone.close();
    EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, phone.id());
  }
}

TEST(Handshake, SilentPeersAreClosedWithoutAMessage) {
  ServerOptions options = fast_options();
  // Short enough to wait for. The lower bounds of 400 ms below leave slack for a clock that starts
  // later than the server's.
  options.handshake_timeout = 600ms;
  Pc pc(options);
  {
    SCOPED_TRACE("TCP only, never TLS");
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), pc.port()});
    const auto start = Clock::now();
    char buf[16];
    std::error_code ec;
    // Blocks until the buffer is full or the connection ends, so zero bytes together with an error
    // mean that the server closed without sending anything.
    const std::size_t n = asio::read(s, asio::buffer(buf), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  {
    SCOPED_TRACE("an unpaired device that says hello and then nothing");
    Phone stranger("Stranger");
    ASSERT_TRUE(stranger.connect(pc.port()));
    const auto start = Clock::now();
    ASSERT_TRUE(stranger.send(stranger.hello()));
    // Getting a reply does not complete the handshake for an unpaired device: the time-out still
    // runs and closes the connection.
    ASSERT_TRUE(stranger.expect<Hello>());
    EXPECT_TRUE(stranger.wait_closed());
    EXPECT_GE(Clock::now() - start, 400ms);
  }
  pc.expect_no_event(100ms);
}

TEST(Session, PingsThenIdleClose) {
  ServerOptions options = fast_options();
  options.ping_interval = 400ms;
  options.idle_timeout = 1000ms;  // ticks at 400 and 800 ping; 1200 closes
  Pc pc(options);
  Phone phone;
  phone.pair_with(pc);
  // From here on the phone sends nothing, so the pings that the server sends must not count as
  // activity by the peer.
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  auto first = phone.expect<Ping>(3s, false);
  auto second = phone.expect<Ping>(3s, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(second->seq, 2);
  EXPECT_TRUE(phone.wait_closed(3s));
  EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, phone.id());
}

TEST(Session, PingIsAnsweredAndActivityKeepsTheSession) {
  ServerOptions options = fast_options();
  options.ping_interval = 300ms;
  options.idle_timeout = 700ms;
  Pc pc(options);
  Phone phone;
  phone.pair_with(pc);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  for (int i = 0; i < 8; ++i) {  // 1.6 s of traffic, well past the idle time-out
    ASSERT_TRUE(phone.send(Ping{{7}}));
    auto pong = phone.expect<Pong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->seq, 7);
    // The gap of 200 ms stays below the idle limit of 700 ms while the total goes beyond it, so
    // the session lasts only if each message restarts the idle time.
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(pc.server().connected_peer(phone.id()));
  pc.expect_no_event(10ms);
}

TEST(Session, ReconnectReplacesTheOldSessionSilently) {
  Pc pc;
  Phone phone;
  phone.pair_with(pc);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();

  // Uses the first phone's identity, so the server sees the same device id on a second connection.
  Phone twin(phone.identity(), "Phone");
  ASSERT_TRUE(twin.connect_and_hello(pc));
  EXPECT_EQ(pc.expect_event<event::PeerConnected>().hello.device_id, phone.id());
  EXPECT_TRUE(phone.wait_closed());
  pc.expect_no_event(300ms);  // no PeerDisconnected for the replaced session
  // The new session must still answer after the old one has been closed, which shows that the
  // clean-up did not take the wrong one.
  ASSERT_TRUE(twin.send(Ping{{3}}));
  EXPECT_TRUE(twin.expect<Pong>());
}

TEST(Session, UnpairFromTheDevice) {
  Pc pc;
  Phone phone;
  phone.pair_with(pc);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  ASSERT_TRUE(phone.send(Unpair{}));
  // Waiting for the event comes first because the server handles the message on its own time. By
  // the time the event is out, both the trust entry and the session must be gone.
  EXPECT_EQ(pc.expect_event<event::Unpaired>().device_id, phone.id());
  EXPECT_FALSE(pc.trust().contains(phone.id()));
  EXPECT_FALSE(pc.server().connected_peer(phone.id()));
  EXPECT_TRUE(phone.wait_closed());
  pc.expect_no_event(300ms);  // no PeerDisconnected after Unpaired
}

TEST(Session, UnpairFromThePc) {
  Pc pc;
  Phone phone;
  phone.pair_with(pc);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  pc.server().unpair(phone.id());
  EXPECT_TRUE(phone.expect<Unpair>());
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_FALSE(pc.trust().contains(phone.id()));
  // An unpair that starts on this side raises no event at all, neither Unpaired nor
  // PeerDisconnected.
  pc.expect_no_event(300ms);
  // Unpairing a device that is not connected only forgets it.
  Phone other("Other");
  other.pair_with(pc);
  // No event or close is awaited here, so the device must be forgotten by the time unpair returns.
  pc.server().unpair(other.id());
  EXPECT_FALSE(pc.trust().contains(other.id()));
}

TEST(Session, MalformedFrameAfterRegistration) {
  Pc pc;
  Phone phone;
  phone.pair_with(pc);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  // Valid JSON of a known type, but the body has only eventId. Unlike a rejection in the
  // handshake, this ends a registered session, so a PeerDisconnected must follow the error.
  ASSERT_TRUE(phone.send_raw(R"({"v":1,"type":"clipboard","id":"x","body":{"eventId":"e"}})"));
  auto error = phone.expect<ErrorBody>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "malformed");
  EXPECT_EQ(error->message, "malformed message: bad clipboard body");
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, phone.id());
}

TEST(Session, OversizedLengthPrefixEndsTheSessionSilently) {
  Pc pc;
  Phone phone;
  phone.pair_with(pc);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  // The length 4 is needed because the first byte is NUL, where a plain C string would end and
  // leave nothing to send. No payload follows, so the prefix alone must end the session.
  ASSERT_TRUE(phone.send_bytes(std::string("\x00\x10\x00\x01", 4)));
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, phone.id());
}

TEST(Session, SendToAndBroadcastHonourCapabilitiesAndSkips) {
  Pc pc;
  // Three kinds of peer: full keeps the default capabilities, bare has one and mute has none.
  Phone full("Full");
  Phone bare("Bare", {"clipboard.text"});
  Phone mute("Mute", {});
  for (Phone* p : {&full, &bare, &mute}) {
    p->pair_with(pc);
    ASSERT_TRUE(p->connect_and_hello(pc));
    pc.expect_event<event::PeerConnected>();
  }
  const Message ping = Ping{{42}};
  // A named capability must be one that the peer announced, and nullopt asks for none. The call is
  // refused for bare, which lacks file.receive, and further down for an id that is not connected.
  EXPECT_FALSE(pc.server().send_to(bare.id(), "file.receive", ping));
  EXPECT_TRUE(pc.server().send_to(bare.id(), std::nullopt, ping));
  EXPECT_TRUE(pc.server().send_to(full.id(), "file.receive", ping));
  EXPECT_FALSE(pc.server().send_to(std::string(64, 'f'), std::nullopt, ping));
  EXPECT_EQ(bare.expect<Ping>(5s, false)->seq, 42);
  EXPECT_EQ(full.expect<Ping>(5s, false)->seq, 42);

  // Only "bare" is capable and not skipped; "mute" announced nothing.
  pc.server().broadcast(Pong{{1}}, "clipboard.text", std::nullopt, {full.id()});
  // The skipped peer is given as the third argument here, and in the list at the end in the call
  // above.
  pc.server().broadcast(Pong{{2}}, "clipboard.text", bare.id());
  // The first Pong that each phone sees carries the number of the broadcast meant for it, which
  // shows that it was left out of the other.
  EXPECT_EQ(bare.expect<Pong>()->seq, 1);
  EXPECT_EQ(full.expect<Pong>()->seq, 2);
  for (Phone* p : {&bare, &full, &mute}) {
    // Nothing or a routine Ping may still arrive. Another message fails the check, and so does any
    // result that is not an Envelope.
    auto extra = p->next(300ms);
    EXPECT_TRUE(!extra || (std::holds_alternative<Envelope>(*extra) &&
                           std::holds_alternative<Ping>(std::get<Envelope>(*extra).message)));
  }
  ASSERT_TRUE(pc.server().connected_peer(mute.id()));
  EXPECT_TRUE(pc.server().connected_peer(mute.id())->capabilities.empty());
}

// A peer that stops reading must not hold up anybody else.
TEST(Session, AStalledPeerDelaysOnlyItself) {
  ServerOptions options = fast_options();
  options.ping_interval = 1000ms;
  // Long enough that filling the buffers below never reaches it, even on a
  // loaded machine under a sanitizer.
  options.idle_timeout = 8000ms;
  Pc pc(options);
  Phone stalled("Stalled");
  Phone lively("Lively");
  for (Phone* p : {&stalled, &lively}) {
    p->pair_with(pc);
    ASSERT_TRUE(p->connect_and_hello(pc));
    pc.expect_event<event::PeerConnected>();
  }
  stalled.stop_reading();
  // Fill the stalled peer's socket buffers: ~40 MiB queued for it.
  ClipboardBody big{"e", "o", 1, "text/plain", "utf8", std::string(512 * 1024, 'x'), "00"};
  // Each call must accept its message although the peer reads nothing, or the test itself would be
  // held up here.
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(pc.server().send_to(stalled.id(), std::nullopt, big));
  // The stalled peer still talks: its idle time starts after the filling.
  ASSERT_TRUE(stalled.send(Ping{{0}}));

  const auto start = Clock::now();
  // Ten round trips have to fit into 3 s in total, so a server stuck on the stalled peer's write
  // would show up here.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(lively.send(Ping{{i}}));
    auto pong = lively.expect<Pong>(2s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->seq, i);
  }
  EXPECT_LT(Clock::now() - start, 3s);
  // The idle rule still ends the stalled session, blocked write and all.
  // The lively peer keeps talking meanwhile, or it would reach the idle rule too.
  std::optional<event::PeerDisconnected> gone;
  // Each round sends one ping and then waits up to 300 ms for an event, so lively stays far below
  // the idle limit of 8 s. The 30 s only bound the loop if the session never ends.
  for (int i = 10; !gone && Clock::now() - start < 30s; ++i) {
    ASSERT_TRUE(lively.send(Ping{{i}}));
    ASSERT_TRUE(lively.expect<Pong>(2s));
    if (auto e = pc.next_event(300ms)) {
      // The first event has to be a disconnect, and the check after the loop makes sure that it is
      // the stalled phone's.
      ASSERT_TRUE(std::holds_alternative<event::PeerDisconnected>(*e)) << "event #" << e->index();
      gone = std::get<event::PeerDisconnected>(*e);
    }
  }
  ASSERT_TRUE(gone) << "the stalled session never ended";
  EXPECT_EQ(gone->device_id, stalled.id());
  EXPECT_TRUE(pc.server().connected_peer(lively.id()));
}

TEST(Service, TakenPortIsRetriedThenAnyFreePortIsUsed) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor lives to the end of the test, so every
  // attempt to bind that port fails.
  asio::ip::tcp::acceptor squatter(io, {asio::ip::address_v4::any(), 0});
  const std::uint16_t taken = squatter.local_endpoint().port();
  ServerOptions options = fast_options();
  options.bind_retry_delay = 50ms;
  const auto start = Clock::now();
  // The retries happen inside this constructor, so timing it measures them: 11 waits of 50 ms make
  // at least 550 ms.
  Pc pc(options, taken);
  const auto took = Clock::now() - start;
  EXPECT_NE(pc.port(), taken);
  EXPECT_NE(pc.port(), 0);
  EXPECT_EQ(pc.server().local_port(), pc.port());
  EXPECT_GE(took, 11 * 50ms);  // 12 attempts, 11 waits
  EXPECT_LT(took, 11 * 50ms + 3s);
}

// Admission happens before TLS, so plain TCP connections are enough here.
TEST(Service, AdmissionLimits) {
  ServerOptions options = fast_options();
  options.handshake_timeout = 60s;  // admitted connections wait in TLS meanwhile
  Pc pc(options);
  asio::io_context io;
  auto open_from = [&](const std::string& address) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    s->bind({asio::ip::make_address(address), 0});
    s->connect({asio::ip::make_address("127.0.0.1"), pc.port()});
    return s;
  };
  // Closed at once: the read ends quickly instead of waiting for TLS.
  auto closed_at_once = [&](asio::ip::tcp::socket& s) {
    // The receive time-out works only on a blocking socket. If nothing arrives within 2 s, recv
    // fails with EAGAIN and the result is false, meaning still open. End of stream and a reset
    // both count as closed.
    s.non_blocking(false);
    timeval tv{2, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(s.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  // Sixteen connections from one address are admitted and the next is refused. They are kept in
  // held because destroying a socket closes it and frees its place.
  for (int i = 0; i < 16; ++i) held.push_back(open_from("127.0.0.2"));
  auto seventeenth = open_from("127.0.0.2");
  EXPECT_TRUE(closed_at_once(*seventeenth));

  // Seven more addresses with 16 connections each add 112 to the first 16, which makes 128 without
  // any address going over its own limit.
  for (int a = 3; a < 10; ++a) {
    for (int i = 0; i < 16; ++i) held.push_back(open_from("127.0.0." + std::to_string(a)));
  }
  ASSERT_EQ(held.size(), 128u);
  // An address not used before, so only the total of 128 can be the reason for the refusal.
  auto over = open_from("127.0.0.20");
  EXPECT_TRUE(closed_at_once(*over));

  // One ends; a new connection is admitted again (it now waits for TLS).
  held.front()->close();
  std::this_thread::sleep_for(300ms);
  auto again = open_from("127.0.0.2");
  again->non_blocking(true);
  // A refusal would arrive within this time and make recv return 0 or a reset. EAGAIN means that
  // the connection is open with nothing to read.
  std::this_thread::sleep_for(300ms);
  char c;
  const ssize_t n = ::recv(again->native_handle(), &c, 1, 0);
  EXPECT_TRUE(n < 0 && errno == EAGAIN) << "the new connection was refused";
}

}  // namespace
}  // namespace tavo::test
