// tavo-peer as a real program: its identity, the commands it refuses, and
// its sessions with a PC; and the device library's session it runs on.
#include <set>

#include "session.hpp"
#include "tools_fixture.hpp"

namespace tavo::test {
namespace {

// ---------------------------------------------------------------- device session

// Many threads queue at once, big frames among small ones: a single writer
// keeps every frame whole (the PC would reject a torn one and close), pings
// from the PC are answered, and close() ends the session on request.
TEST(DeviceSession, OneWriterForManyThreads) {
  Pc pc(fast_options());
  TempDir dir;
  const DeviceIdentity identity = make_test_identity(dir / "id", "Device");
  // The PC must trust the device before it connects, since the test goes straight to the hello
  // without pairing.
  ASSERT_TRUE(pc.trust().add(new_trusted_peer(identity.device_id, "Device", "android")));
  Runtime runtime(2);
  auto ctx = device::client_context(identity);
  ASSERT_TRUE(ctx);
  auto conn = std::make_shared<device::PcConnection>(runtime.executor(), *ctx);
  ASSERT_TRUE(runtime.run(conn->open("127.0.0.1", pc.port())));
  // The hellos are exchanged on the bare connection, before the session takes it over; after that
  // the test sends only through the session.
  auto pc_hello = runtime.run(device::exchange_hello(*conn, device::device_hello(identity, "Device", "android", {})));
  ASSERT_TRUE(pc_hello) << pc_hello.error();
  EXPECT_EQ(pc_hello->device_id, pc.identity().device_id);
  pc.expect_event<event::PeerConnected>();

  // The session delivers messages to a callback. This channel carries the pong numbers from there
  // to the test's thread; other messages are dropped.
  auto [pong_tx, pong_rx] = make_channel<std::int64_t>();
  // The end callback holds a reference to this promise, so it is declared before the session. A
  // second set_value would throw, so the callback may run only once.
  std::promise<device::SessionEnd> ended;
  auto session = device::Session::start(
      conn,
      [tx = pong_tx](Envelope e) {
        if (auto* pong = std::get_if<Pong>(&e.message)) tx.send(pong->seq);
      },
      [&ended](device::SessionEnd end) { ended.set_value(std::move(end)); });

  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  const ClipboardBody big{"e", "o", 1, "text/plain", "utf8", std::string(200 * 1024, 'x'), std::string(64, '0')};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // The numbers are unique because k stays below 1000: thread 2 at k = 37 sends 2037.
        EXPECT_TRUE(session->send(Ping{{t * 1000 + k}}));
        // True for k = 0, 25, 50 and 75, so each thread sends four big frames among its 100 pings.
        if (k % 25 == 0) {
          EXPECT_TRUE(session->send(big));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Pongs may arrive in any order across threads, so they are gathered in a set. A repeated number
  // doesn't count towards the 400 needed.
  std::set<std::int64_t> pongs;
  while (pongs.size() < kThreads * kEach) {
    auto seq = pong_rx.receive_for(kLine);
    ASSERT_TRUE(seq) << pongs.size() << " pongs";
    pongs.insert(*seq);
  }
  EXPECT_EQ(*pongs.begin(), 0);
  // The highest number is that of the last thread's last ping: 3 * 1000 + 100 - 1 = 3099.
  EXPECT_EQ(*pongs.rbegin(), (kThreads - 1) * 1000 + kEach - 1);
  // 4 * 100 / 25 = 16 big frames, each of which must arrive with its full 204800 characters.
  for (int i = 0; i < kThreads * kEach / 25; ++i) {
    EXPECT_EQ(pc.expect_event<event::Clipboard>().body.content.size(), big.content.size());
  }
  // Past the PC's idle time-out with nothing sent: its pings were answered.
  pc.expect_no_event(3000ms);

  session->close();
  // Taking the future after close() is fine: a promise keeps a value that was set before anyone
  // asked.
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(kLine), std::future_status::ready);
  EXPECT_EQ(end.get().reason, device::SessionEnd::Reason::Requested);
  EXPECT_FALSE(session->send(Ping{{1}}));
  EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, identity.device_id);
}

// ---------------------------------------------------------------- tavo-peer

TEST_F(ToolsTest, PeerIdIsItsOwnAndStable) {
  const std::string first = peer_id();
  // peer_id() returns an empty string when the tool doesn't print exactly one line. Without this
  // check, two such failures would compare as equal below.
  EXPECT_EQ(first.size(), 64u);
  // A second process with the same data directory must find the identity that the first one left
  // there.
  EXPECT_EQ(peer_id(), first);
}

TEST_F(ToolsTest, PeerRefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Most of these fail on their arguments alone. The send of a.txt is expected to get as far as
  // connecting: the file is never created, yet the reason looked for is the failed connection.
  const std::vector<Case> cases = {
      {{"pair"}, "pair needs --uri URI, or --host H --port P --code NNNNNN"},
      {{"pair", "--port", "1", "--code", "12345"}, "the code must be six digits"},
      {{"pair", "--code", "123456"}, "--port is required"},
      {{"pair", "--uri", "tavo://pair?v=2"}, "not a pairing URI"},
      {{"send", "--port", "1"}, "send needs at least one file"},
      {{"send", "--port", "1", "--stop-after", "x", "a.txt"}, "bad --stop-after: x"},
      {{"send", "--port", "1", "a.txt"}, "can't connect to 127.0.0.1:1"},
      {{"receive", "--port", "1"}, "receive needs --out DIR"},
      {{"receive", "--port", "1", "--out", "x", "--count", "0"}, "bad --count: 0"},
      {{"clip", "--port", "1"}, "clip needs --text T"},
      {{"clip", "--port", "1", "--text", ""}, "nothing to send"},
      {{"connect"}, "--port is required"},
      {{"fly"}, "unknown command: fly"},
      {{"connect", "--bogus", "1"}, "unknown option: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto [status, lines] = run_peer(c.args);
    EXPECT_NE(status, 0);
    // The reason belongs on stderr; stdout carries only JSON lines and must stay empty.
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(last_peer_stderr_.find(c.reason), std::string::npos) << last_peer_stderr_;
  }
  // Without a data directory nothing runs.
  ChildProcess bare({TAVO_PEER_BIN, "id"}, env(), tmp_ / "bare.stderr");
  // A time-out counts as 0 here, so a tool that hangs without a data directory fails the test too.
  EXPECT_NE(bare.wait(kLine).value_or(0), 0);
}

// About three pings fit into one idle time-out (1000 / 300), so a wait of 2500 ms outlasts the
// time-out more than twice and only a peer that answers stays connected.
ServerOptions quick_pings() {
  ServerOptions o = fast_options();
  o.ping_interval = 300ms;
  o.idle_timeout = 1000ms;
  return o;
}

TEST_F(ToolsTest, PeerKeepsASessionAnsweringPingsThenUnpairs) {
  Pc pc(quick_pings());
  const std::string id = peer_id();
  // peer_id() has to run first: the PC can trust the device only once its id is known.
  ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Test Peer", "android")));
  // An entry for this PC: its port is the default, its id must match.
  write_paired(json::array({{{"id", pc.identity().device_id}, {"name", "Old name"}, {"host", "127.0.0.1"},
                             {"port", pc.port()}}}));

  auto peer = start_peer({"--name", "Test Peer", "--capabilities", "clipboard.text", "connect"});
  auto connected = peer->read_json(kLine);
  ASSERT_TRUE(connected) << peer->stderr_text();
  EXPECT_EQ(*connected, (json{{"event", "peer_connected"},
                              {"hello", wire_hello(pc.identity().device_id, "Test PC", "linux", kAllCapabilities)}}));
  auto registered = pc.expect_event<event::PeerConnected>(kLine);
  EXPECT_EQ(registered.hello, (Hello{id, "Test Peer", "android", "1.0.1", ProtocolRange{1, 1}, {"clipboard.text"}}));
  EXPECT_EQ(read_paired()[0]["name"], "Test PC");  // the name it goes by now

  // Well past the idle time-out: the PC's pings are answered.
  pc.expect_no_event(2500ms);
  EXPECT_TRUE(pc.server().connected_peer(id));

  ASSERT_TRUE(peer->write_line(R"({"cmd":"ping","seq":5})"));
  EXPECT_EQ(peer->read_json(kLine), (json{{"reply", "ping"}}));
  // The reply to the command comes first and the PC's pong follows as an event; reading line by
  // line fixes that order.
  EXPECT_EQ(peer->read_json(kLine), (json{{"event", "message"}, {"type", "pong"}, {"body", {{"seq", 5}}}}));

  const ClipboardBody clip{"e-9", "pc", 2, "text/plain", "utf8", "from the PC", std::string(64, '1')};
  ASSERT_TRUE(pc.server().send_to(id, std::nullopt, clip));
  auto message = peer->read_json(kLine);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["type"], "clipboard");
  EXPECT_EQ((*message)["body"]["content"], "from the PC");
  EXPECT_EQ((*message)["body"]["eventId"], "e-9");

  // A command that only tavo-host knows, a negative number, an unknown command and broken JSON:
  // each gets an error reply, and the session goes on, as the unpair below needs it.
  for (const char* line : {R"({"cmd":"trusted"})", R"({"cmd":"ping","seq":-1})", R"({"cmd":"nope"})", "{"}) {
    ASSERT_TRUE(peer->write_line(line));
    auto reply = peer->read_json(kLine);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["reply"], "error") << line;
  }

  ASSERT_TRUE(peer->write_line(R"({"cmd":"unpair"})"));
  EXPECT_EQ(peer->read_json(kLine), (json{{"reply", "unpair"}}));
  EXPECT_EQ(pc.expect_event<event::Unpaired>(kLine).device_id, id);
  // The peer ends by itself after unpairing; its stdin is still open.
  EXPECT_EQ(peer->wait(kLine), 0) << peer->stderr_text();
  EXPECT_FALSE(pc.trust().contains(id));
  EXPECT_EQ(read_paired(), json::array());
}

TEST_F(ToolsTest, PeerSessionEndsByThePcOrByEndOfInput) {
  Pc pc(quick_pings());
  const std::string id = peer_id();
  const std::string port = std::to_string(pc.port());
  write_paired(json::array({{{"id", pc.identity().device_id}, {"name", "PC"}, {"host", "127.0.0.1"},
                             {"port", pc.port()}}}));
  {
    SCOPED_TRACE("the PC unpairs");
    ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Tavo Peer", "android")));
    auto peer = start_peer({"connect", "--port", port});
    ASSERT_TRUE(peer->read_json(kLine));
    pc.expect_event<event::PeerConnected>(kLine);
    pc.server().unpair(id);
    // Being unpaired is reported as its own event, in place of peer_disconnected, and the peer
    // then exits with 0.
    EXPECT_EQ(peer->read_json(kLine), (json{{"event", "unpaired"}, {"device_id", pc.identity().device_id}}));
    EXPECT_EQ(peer->wait(kLine), 0) << peer->stderr_text();
    EXPECT_EQ(read_paired(), json::array());
  }
  {
    SCOPED_TRACE("end of input");
    // The device is trusted anew for this session. paired.json is still empty from the block
    // above, so the PC is reached by --port alone.
    ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Tavo Peer", "android")));
    auto peer = start_peer({"connect", "--port", port});
    ASSERT_TRUE(peer->read_json(kLine));
    pc.expect_event<event::PeerConnected>(kLine);
    peer->close_stdin();
    EXPECT_EQ(peer->read_json(kLine), (json{{"event", "peer_disconnected"}, {"device_id", pc.identity().device_id}}));
    EXPECT_EQ(peer->wait(kLine), 0) << peer->stderr_text();
    EXPECT_EQ(pc.expect_event<event::PeerDisconnected>(kLine).device_id, id);
  }
  {
    SCOPED_TRACE("the unpair command");
    // The entry was removed in the first block and is needed again. The trust is not added again,
    // because ending by end of input leaves it in place.
    write_paired(json::array({{{"id", pc.identity().device_id}, {"name", "PC"}, {"host", "127.0.0.1"},
                               {"port", pc.port()}}}));
    auto [status, lines] = run_peer({"unpair", "--port", port});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    // The tool has already ended; the PC's events are read afterwards, in the order they happened.
    pc.expect_event<event::PeerConnected>(kLine);
    EXPECT_EQ(pc.expect_event<event::Unpaired>(kLine).device_id, id);
    EXPECT_FALSE(pc.trust().contains(id));
    EXPECT_EQ(read_paired(), json::array());
  }
}

TEST_F(ToolsTest, PeerRefusesAPcThatIsNotTheOnePairedAtThatAddress) {
  Pc pc;
  const std::string id = peer_id();
  // The PC would accept this device, so the refusal must come from the peer, which finds another
  // id at the address in its entry.
  ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Tavo Peer", "android")));
  const json entry = {{"id", std::string(64, 'a')}, {"name", "Other PC"}, {"host", "127.0.0.1"}, {"port", pc.port()}};
  write_paired(json::array({entry}));
  auto [status, lines] = run_peer({"connect"});
  EXPECT_NE(status, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(last_peer_stderr_.find("is not the paired PC"), std::string::npos) << last_peer_stderr_;
  pc.expect_no_event(300ms);  // no hello was sent
  // The entry stays as it was: a wrong PC neither removes it nor puts its own name there.
  EXPECT_EQ(read_paired(), json::array({entry}));
}

}  // namespace
}  // namespace tavo::test
