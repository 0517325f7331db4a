// tavo-host and tavo-peer run as real programs: JSON lines on their pipes,
// real TLS on 127.0.0.1, their files in temporary directories.
#include <signal.h>

#include <regex>

#include "harness.hpp"
#include "process_child.hpp"
#include "session.hpp"

namespace tavo::test {
namespace {

using json = nlohmann::json;
constexpr auto kLine = 10s;  // generous: the tools may run under a sanitizer

const std::vector<std::string> kAllCapabilities = {"clipboard.text", "clipboard.image", "file.receive"};

bool is_device_id(const json& j) {
  return j.is_string() && std::regex_match(j.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

json wire_hello(const std::string& id, const std::string& name, const std::string& platform,
                const std::vector<std::string>& capabilities) {
  return json{{"deviceId", id},          {"name", name},
              {"platform", platform},    {"appVersion", "1.0.1"},
              {"protocol", {{"min", 1}, {"max", 1}}}, {"capabilities", capabilities}};
}

class ToolsTest : public ::testing::Test {
 protected:
  // The wrap key and anything else a tool might put in a home directory stay
  // in the temporary directory.
  std::map<std::string, std::optional<std::string>> env(bool debug_log = false) const {
    return {{"XDG_CONFIG_HOME", (tmp_ / "config").string()},
            {"HOME", (tmp_ / "home").string()},
            {"TAVO_DEBUG_LOG", debug_log ? std::optional<std::string>("1") : std::nullopt}};
  }

  std::filesystem::path host_dir() const { return tmp_ / "host"; }
  std::filesystem::path peer_dir() const { return tmp_ / "peer"; }

  // Starts tavo-host and reads its first line, which must be "listening".
  std::unique_ptr<ChildProcess> start_host(std::vector<std::string> extra = {}, bool debug_log = false) {
    std::vector<std::string> argv = {TAVO_HOST_BIN, "--data-dir", host_dir().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto host = std::make_unique<ChildProcess>(argv, env(debug_log), tmp_ / "host.stderr");
    auto first = host->read_json(kLine);
    if (!first) throw std::runtime_error("tavo-host printed nothing: " + host->stderr_text());
    listening_ = *first;
    return host;
  }

  std::unique_ptr<ChildProcess> start_peer(std::vector<std::string> args) {
    std::vector<std::string> argv = {TAVO_PEER_BIN, "--data-dir", peer_dir().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, env(), tmp_ / "peer.stderr");
  }

  // Runs a tavo-peer command to its end: its exit status and stdout lines.
  std::pair<int, std::vector<std::string>> run_peer(std::vector<std::string> args) {
    auto peer = start_peer(std::move(args));
    peer->close_stdin();
    std::vector<std::string> lines;
    while (auto line = peer->read_line(kLine)) lines.push_back(*line);
    auto status = peer->wait(kLine);
    EXPECT_TRUE(status) << "tavo-peer did not exit";
    last_peer_stderr_ = peer->stderr_text();
    return {status.value_or(-1), lines};
  }

  std::string peer_id() {
    auto [status, lines] = run_peer({"id"});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    if (lines.size() != 1) return {};
    const json j = json::parse(lines[0], nullptr, false);
    EXPECT_TRUE(is_device_id(j["device_id"])) << lines[0];
    return j.value("device_id", "");
  }

  void write_paired(const json& entries) {
    std::filesystem::create_directories(peer_dir());
    write_file(peer_dir() / "paired.json", entries.dump(2));
  }
  json read_paired() const { return json::parse(read_file(peer_dir() / "paired.json"), nullptr, false); }

  // Reads lines until one has "event" == name; earlier lines must be events.
  json expect_host_event(ChildProcess& host, const std::string& name) {
    auto line = host.read_json(kLine);
    if (!line) return json();
    EXPECT_EQ((*line)["event"], name) << line->dump();
    return *line;
  }

  TempDir tmp_;
  json listening_;
  std::string last_peer_stderr_;
};

// ---------------------------------------------------------------- device session

// Many threads queue at once, big frames among small ones: a single writer
// keeps every frame whole (the PC would reject a torn one and close), pings
// from the PC are answered, and close() ends the session on request.
TEST(DeviceSession, OneWriterForManyThreads) {
  Pc pc(fast_options());
  TempDir dir;
  const DeviceIdentity identity = make_test_identity(dir / "id", "Device");
  ASSERT_TRUE(pc.trust().add(new_trusted_peer(identity.device_id, "Device", "android")));
  Runtime runtime(2);
  auto ctx = device::client_context(identity);
  ASSERT_TRUE(ctx);
  auto conn = std::make_shared<device::PcConnection>(runtime.executor(), *ctx);
  ASSERT_TRUE(runtime.run(conn->open("127.0.0.1", pc.port())));
  auto pc_hello = runtime.run(device::exchange_hello(*conn, device::device_hello(identity, "Device", "android", {})));
  ASSERT_TRUE(pc_hello) << pc_hello.error();
  EXPECT_EQ(pc_hello->device_id, pc.identity().device_id);
  pc.expect_event<event::PeerConnected>();

  auto [pong_tx, pong_rx] = make_channel<std::int64_t>();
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
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        EXPECT_TRUE(session->send(Ping{{t * 1000 + k}}));
        if (k % 25 == 0) {
          EXPECT_TRUE(session->send(big));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> pongs;
  while (pongs.size() < kThreads * kEach) {
    auto seq = pong_rx.receive_for(kLine);
    ASSERT_TRUE(seq) << pongs.size() << " pongs";
    pongs.insert(*seq);
  }
  EXPECT_EQ(*pongs.begin(), 0);
  EXPECT_EQ(*pongs.rbegin(), (kThreads - 1) * 1000 + kEach - 1);
  for (int i = 0; i < kThreads * kEach / 25; ++i) {
    EXPECT_EQ(pc.expect_event<event::Clipboard>().body.content.size(), big.content.size());
  }
  // Past the PC's idle time-out with nothing sent: its pings were answered.
  pc.expect_no_event(3000ms);

  session->close();
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(kLine), std::future_status::ready);
  EXPECT_EQ(end.get().reason, device::SessionEnd::Reason::Requested);
  EXPECT_FALSE(session->send(Ping{{1}}));
  EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, identity.device_id);
}

// ---------------------------------------------------------------- tavo-host

TEST_F(ToolsTest, HostReportsSessionsOfATrustedDevice) {
  Phone phone("Phone");
  std::filesystem::create_directories(host_dir());
  write_file(host_dir() / "trusted.json", format_trusted_json({TrustedPeer{phone.id(), "Phone", "android", 1700000000}}));

  auto host = start_host({"--name", "Test Host"});
  EXPECT_EQ(listening_["event"], "listening");
  EXPECT_EQ(listening_["name"], "Test Host");
  ASSERT_TRUE(is_device_id(listening_["device_id"])) << listening_.dump();
  const auto port = listening_["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);

  // The port is the one it listens on, and its certificate is the id it printed.
  ASSERT_TRUE(phone.connect(port));
  ASSERT_TRUE(phone.send(phone.hello()));
  auto pc_hello = phone.expect<Hello>(kLine);
  ASSERT_TRUE(pc_hello);
  EXPECT_EQ(*pc_hello, (Hello{listening_["device_id"].get<std::string>(), "Test Host", "linux", "1.0.1",
                              ProtocolRange{1, 1}, kAllCapabilities}));
  json connected = expect_host_event(*host, "peer_connected");
  EXPECT_EQ(connected["hello"], wire_hello(phone.id(), "Phone", "android", kAllCapabilities));

  const ClipboardBody clip{"e-1", "o-1", 3, "text/plain", "utf8", "hello there", std::string(64, '0')};
  ASSERT_TRUE(phone.send(clip));
  json clipboard = expect_host_event(*host, "clipboard");
  EXPECT_EQ(clipboard["from"], phone.id());
  EXPECT_EQ(clipboard["body"], (json{{"eventId", "e-1"},
                                     {"origin", "o-1"},
                                     {"seq", 3},
                                     {"mime", "text/plain"},
                                     {"encoding", "utf8"},
                                     {"content", "hello there"},
                                     {"sha256", std::string(64, '0')}}));

  ASSERT_TRUE(host->write_line(R"({"cmd":"trusted"})"));
  auto trusted = host->read_json(kLine);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, (json{{"reply", "trusted"},
                            {"peers", {{{"id", phone.id()}, {"name", "Phone"}, {"platform", "android"},
                                        {"paired_at", 1700000000}}}}}));

  phone.close();
  EXPECT_EQ(expect_host_event(*host, "peer_disconnected")["device_id"], phone.id());

  // Unpairing from the host: the phone is told and closed; the host prints
  // only its reply, no event.
  ASSERT_TRUE(phone.connect(port));
  ASSERT_TRUE(phone.send(phone.hello()));
  ASSERT_TRUE(phone.expect<Hello>(kLine));
  expect_host_event(*host, "peer_connected");
  ASSERT_TRUE(host->write_line(json{{"cmd", "unpair"}, {"device_id", phone.id()}}.dump()));
  auto reply = host->read_json(kLine);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (json{{"reply", "unpair"}}));
  EXPECT_TRUE(phone.expect<Unpair>(kLine));
  EXPECT_TRUE(phone.wait_closed(kLine));
  ASSERT_TRUE(host->write_line(R"({"cmd":"trusted"})"));
  auto after = host->read_json(kLine);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (json{{"reply", "trusted"}, {"peers", json::array()}}));

  host->close_stdin();
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
}

TEST_F(ToolsTest, HostAnswersBadCommandsAndKeepsRunning) {
  auto host = start_host();
  EXPECT_EQ(listening_["name"], "Tavo Host");
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "malformed command: not JSON"},
      {"[1,2]", "malformed command: not a JSON object"},
      {R"({"cmd":7})", "malformed command: \"cmd\" must be a string"},
      {R"({"cmd":"fly"})", "unknown command: fly"},
      {R"({"cmd":"unpair"})", "malformed command: \"device_id\" must be a string"},
      {R"({"cmd":"set_save_dir","path":""})", "malformed command: \"path\" must be a non-empty string"},
      {R"({"cmd":"pair"})", "not supported"},
      {R"({"cmd":"close_pairing"})", "not supported"},
      {R"({"cmd":"offer","device_id":"x","paths":[]})", "not supported"},
      {R"({"cmd":"accept","transfer_id":"t"})", "not supported"},
      {R"({"cmd":"clipboard_text","text":"hi"})", "not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(host->write_line(c.line));
    auto reply = host->read_json(kLine);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"reply", "error"}, {"message", c.message}}));
  }
  ASSERT_TRUE(host->write_line(json{{"cmd", "set_save_dir"}, {"path", (tmp_ / "elsewhere").string()}}.dump()));
  EXPECT_EQ(host->read_json(kLine), (json{{"reply", "set_save_dir"}}));
  ASSERT_TRUE(host->write_line(R"({"cmd":"trusted"})"));
  EXPECT_EQ(host->read_json(kLine), (json{{"reply", "trusted"}, {"peers", json::array()}}));
  host->close_stdin();
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
}

TEST_F(ToolsTest, HostEndsOnSigtermAndTracesWithoutClipboardContent) {
  Phone phone("Phone");
  std::filesystem::create_directories(host_dir());
  write_file(host_dir() / "trusted.json", format_trusted_json({new_trusted_peer(phone.id(), "Phone", "android")}));
  auto host = start_host({}, /*debug_log=*/true);
  ASSERT_TRUE(phone.connect(listening_["port"].get<std::uint16_t>()));
  ASSERT_TRUE(phone.send(phone.hello()));
  ASSERT_TRUE(phone.expect<Hello>(kLine));
  expect_host_event(*host, "peer_connected");
  ASSERT_TRUE(phone.send(ClipboardBody{"e", "o", 1, "text/plain", "utf8", "hunter2-secret", std::string(64, '0')}));
  expect_host_event(*host, "clipboard");

  host->signal(SIGTERM);  // with a session still open
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
  const std::string trace = host->stderr_text();
  EXPECT_NE(trace.find("EVENT {\"event\":\"listening\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("EVENT {\"event\":\"clipboard\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find("hunter2"), std::string::npos) << trace;
}

// ---------------------------------------------------------------- tavo-peer

TEST_F(ToolsTest, PeerIdIsItsOwnAndStable) {
  const std::string first = peer_id();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(peer_id(), first);
}

TEST_F(ToolsTest, PeerRefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"pair", "--code", "123456"}, "not supported yet"},
      {{"send", "--port", "1", "a.txt"}, "not supported yet"},
      {{"receive", "--port", "1", "--out", "x"}, "not supported yet"},
      {{"clip", "--port", "1", "--text", "hi"}, "not supported yet"},
      {{"connect"}, "--port is required"},
      {{"fly"}, "unknown command: fly"},
      {{"connect", "--bogus", "1"}, "unknown option: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto [status, lines] = run_peer(c.args);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(last_peer_stderr_.find(c.reason), std::string::npos) << last_peer_stderr_;
  }
  // Without a data directory nothing runs.
  ChildProcess bare({TAVO_PEER_BIN, "id"}, env(), tmp_ / "bare.stderr");
  EXPECT_NE(bare.wait(kLine).value_or(0), 0);
}

ServerOptions quick_pings() {
  ServerOptions o = fast_options();
  o.ping_interval = 300ms;
  o.idle_timeout = 1000ms;
  return o;
}

TEST_F(ToolsTest, PeerKeepsASessionAnsweringPingsThenUnpairs) {
  Pc pc(quick_pings());
  const std::string id = peer_id();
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
  EXPECT_EQ(peer->read_json(kLine), (json{{"event", "message"}, {"type", "pong"}, {"body", {{"seq", 5}}}}));

  const ClipboardBody clip{"e-9", "pc", 2, "text/plain", "utf8", "from the PC", std::string(64, '1')};
  ASSERT_TRUE(pc.server().send_to(id, std::nullopt, clip));
  auto message = peer->read_json(kLine);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["type"], "clipboard");
  EXPECT_EQ((*message)["body"]["content"], "from the PC");
  EXPECT_EQ((*message)["body"]["eventId"], "e-9");

  for (const char* line : {R"({"cmd":"offer","device_id":"x","paths":["a"]})", R"({"cmd":"nope"})", "{"}) {
    ASSERT_TRUE(peer->write_line(line));
    auto reply = peer->read_json(kLine);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["reply"], "error") << line;
  }

  ASSERT_TRUE(peer->write_line(R"({"cmd":"unpair"})"));
  EXPECT_EQ(peer->read_json(kLine), (json{{"reply", "unpair"}}));
  EXPECT_EQ(pc.expect_event<event::Unpaired>(kLine).device_id, id);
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
    EXPECT_EQ(peer->read_json(kLine), (json{{"event", "unpaired"}, {"device_id", pc.identity().device_id}}));
    EXPECT_EQ(peer->wait(kLine), 0) << peer->stderr_text();
    EXPECT_EQ(read_paired(), json::array());
  }
  {
    SCOPED_TRACE("end of input");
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
    write_paired(json::array({{{"id", pc.identity().device_id}, {"name", "PC"}, {"host", "127.0.0.1"},
                               {"port", pc.port()}}}));
    auto [status, lines] = run_peer({"unpair", "--port", port});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    pc.expect_event<event::PeerConnected>(kLine);
    EXPECT_EQ(pc.expect_event<event::Unpaired>(kLine).device_id, id);
    EXPECT_FALSE(pc.trust().contains(id));
    EXPECT_EQ(read_paired(), json::array());
  }
}

TEST_F(ToolsTest, PeerRefusesAPcThatIsNotTheOnePairedAtThatAddress) {
  Pc pc;
  const std::string id = peer_id();
  ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Tavo Peer", "android")));
  const json entry = {{"id", std::string(64, 'a')}, {"name", "Other PC"}, {"host", "127.0.0.1"}, {"port", pc.port()}};
  write_paired(json::array({entry}));
  auto [status, lines] = run_peer({"connect"});
  EXPECT_NE(status, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(last_peer_stderr_.find("is not the paired PC"), std::string::npos) << last_peer_stderr_;
  pc.expect_no_event(300ms);  // no hello was sent
  EXPECT_EQ(read_paired(), json::array({entry}));
}

}  // namespace
}  // namespace tavo::test
