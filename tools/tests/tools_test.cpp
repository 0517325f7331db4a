// tavo-host and tavo-peer run as real programs: JSON lines on their pipes,
// real TLS on 127.0.0.1, their files in temporary directories.
#include <signal.h>

#include <deque>
#include <fstream>
#include <regex>
#include <set>

#include "harness.hpp"
#include "pairing.hpp"
#include "process_child.hpp"
#include "session.hpp"
#include "tavo/crypto.hpp"

namespace tavo::test {
namespace {

using json = nlohmann::json;
constexpr auto kLine = 10s;  // generous: the tools may run under a sanitizer

// The order counts too, since hellos are compared as vectors and as JSON arrays.
const std::vector<std::string> kAllCapabilities = {"clipboard.text", "clipboard.image", "file.receive"};

// Checks the type first, because get would throw on anything but a string. regex_match has to
// cover the whole text, so a longer id or one with capital letters fails.
bool is_device_id(const json& j) {
  return j.is_string() && std::regex_match(j.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

// The hello as the tools print it. Tests compare it whole, so a field added to or dropped from the
// output fails them even if the values they care about are right.
json wire_hello(const std::string& id, const std::string& name, const std::string& platform,
                const std::vector<std::string>& capabilities) {
  return json{{"deviceId", id},          {"name", name},
              {"platform", platform},    {"appVersion", "1.0.1"},
              {"protocol", {{"min", 1}, {"max", 1}}}, {"capabilities", capabilities}};
}

// Gives a test its own directory tree and the means to start both programs in it. The host and the
// device keep separate data directories, so trusted.json of the one and paired.json of the other
// can be prepared before a start and read back afterwards.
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
    // The data directory comes first and the test's own arguments follow.
    std::vector<std::string> argv = {TAVO_HOST_BIN, "--data-dir", host_dir().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto host = std::make_unique<ChildProcess>(argv, env(debug_log), tmp_ / "host.stderr");
    auto first = host->read_json(kLine);
    // Throws because there is no running host to return; the message carries the program's stderr,
    // where the cause is likely to be found.
    if (!first) throw std::runtime_error("tavo-host printed nothing: " + host->stderr_text());
    // Tests take the port, id and name from here. Starting a second host in the same test replaces
    // them.
    listening_ = *first;
    return host;
  }

  // Starts the tool and leaves it running, with its input open for commands. The peers of a test
  // share one data directory, and so one identity, as well as one stderr file.
  std::unique_ptr<ChildProcess> start_peer(std::vector<std::string> args) {
    std::vector<std::string> argv = {TAVO_PEER_BIN, "--data-dir", peer_dir().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, env(), tmp_ / "peer.stderr");
  }

  // Runs a tavo-peer command to its end: its exit status and stdout lines.
  std::pair<int, std::vector<std::string>> run_peer(std::vector<std::string> args) {
    auto peer = start_peer(std::move(args));
    // No commands will follow, and a tool that reads its input must see the end of it to finish.
    peer->close_stdin();
    std::vector<std::string> lines;
    while (auto line = peer->read_line(kLine)) lines.push_back(*line);
    auto status = peer->wait(kLine);
    EXPECT_TRUE(status) << "tavo-peer did not exit";
    // Copied before the process object goes away, so tests can look at the messages after this
    // returns.
    last_peer_stderr_ = peer->stderr_text();
    // -1 stands for a tool that didn't exit in time, so it can't pass for success.
    return {status.value_or(-1), lines};
  }

  // Asks the tool itself for its id. Tests call this before they start the session, because the id
  // has to be in the trust list by the time the device connects.
  std::string peer_id() {
    auto [status, lines] = run_peer({"id"});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    // Stops before lines[0] is touched; the empty id it returns matches no device.
    if (lines.size() != 1) return {};
    const json j = json::parse(lines[0], nullptr, false);
    EXPECT_TRUE(is_device_id(j["device_id"])) << lines[0];
    return j.value("device_id", "");
  }

  void write_paired(const json& entries) {
    // This may run before any tool has created the directory.
    std::filesystem::create_directories(peer_dir());
    write_file(peer_dir() / "paired.json", entries.dump(2));
  }
  // Text that isn't JSON gives a discarded value instead of an exception, so the comparison in the
  // test fails with a message.
  json read_paired() const { return json::parse(read_file(peer_dir() / "paired.json"), nullptr, false); }

  // Reads lines until one has "event" == name; earlier lines must be events.
  json expect_host_event(ChildProcess& host, const std::string& name) {
    // Takes a single line and skips nothing, so a test has to ask for the events in the order in
    // which the host prints them. When no line comes in time the result is null.
    auto line = host.read_json(kLine);
    if (!line) return json();
    EXPECT_EQ((*line)["event"], name) << line->dump();
    return *line;
  }

  // Holds the data directories, the home directory and the stderr files of the test.
  TempDir tmp_;
  json listening_;
  // Overwritten by each run, so it describes only the latest one.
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
  // Trust is set up by hand in place of pairing, and before the connection is opened.
  ASSERT_TRUE(pc.trust().add(new_trusted_peer(identity.device_id, "Device", "android")));
  Runtime runtime(2);
  auto ctx = device::client_context(identity);
  ASSERT_TRUE(ctx);
  auto conn = std::make_shared<device::PcConnection>(runtime.executor(), *ctx);
  ASSERT_TRUE(runtime.run(conn->open("127.0.0.1", pc.port())));
  // The hellos are exchanged on the bare connection, before the session starts and takes over
  // reading and writing.
  auto pc_hello = runtime.run(device::exchange_hello(*conn, device::device_hello(identity, "Device", "android", {})));
  ASSERT_TRUE(pc_hello) << pc_hello.error();
  EXPECT_EQ(pc_hello->device_id, pc.identity().device_id);
  pc.expect_event<event::PeerConnected>();

  // Pongs arrive in the session's callback; the channel carries their numbers to the test's own
  // thread.
  auto [pong_tx, pong_rx] = make_channel<std::int64_t>();
  // The callback holds a reference to this promise, so it has to outlive the session. It can be
  // set only once: a second end report would throw.
  std::promise<device::SessionEnd> ended;
  auto session = device::Session::start(
      conn,
      [tx = pong_tx](Envelope e) {
        if (auto* pong = std::get_if<Pong>(&e.message)) tx.send(pong->seq);
      },
      [&ended](device::SessionEnd end) { ended.set_value(std::move(end)); });

  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  // 200 KiB of text, far larger than a ping, so that writes without a single writer would have
  // plenty of room to interleave.
  const ClipboardBody big{"e", "o", 1, "text/plain", "utf8", std::string(200 * 1024, 'x'), std::string(64, '0')};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // The number names both thread and round, for example 3042 for round 42 of thread 3.
        // Rounds stay below 1,000, so no two pings share one.
        EXPECT_TRUE(session->send(Ping{{t * 1000 + k}}));
        // True for rounds 0, 25, 50 and 75: four big frames from each thread, 16 in all.
        if (k % 25 == 0) {
          EXPECT_TRUE(session->send(big));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A set because pongs to different threads' pings come back in no fixed order; it also keeps a
  // repeated pong from being counted twice.
  std::set<std::int64_t> pongs;
  // Runs until 400 different numbers are in, and gives up when none arrives within kLine.
  while (pongs.size() < kThreads * kEach) {
    auto seq = pong_rx.receive_for(kLine);
    ASSERT_TRUE(seq) << pongs.size() << " pongs";
    pongs.insert(*seq);
  }
  EXPECT_EQ(*pongs.begin(), 0);
  // The highest number is 3 * 1000 + 99 = 3099.
  EXPECT_EQ(*pongs.rbegin(), (kThreads - 1) * 1000 + kEach - 1);
  // 400 / 25 = 16 clipboard items, each of which must have kept its full length.
  for (int i = 0; i < kThreads * kEach / 25; ++i) {
    EXPECT_EQ(pc.expect_event<event::Clipboard>().body.content.size(), big.content.size());
  }
  // Past the PC's idle time-out with nothing sent: its pings were answered.
  pc.expect_no_event(3000ms);

  session->close();
  // The future can be taken after close, since a value that was set earlier stays with the
  // promise.
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(kLine), std::future_status::ready);
  EXPECT_EQ(end.get().reason, device::SessionEnd::Reason::Requested);
  // After the end, send has to report failure and not take a frame that will never go out.
  EXPECT_FALSE(session->send(Ping{{1}}));
  EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, identity.device_id);
}

// ---------------------------------------------------------------- tavo-host

TEST_F(ToolsTest, HostReportsSessionsOfATrustedDevice) {
  Phone phone("Phone");
  std::filesystem::create_directories(host_dir());
  // Written before the host starts, so the phone is trusted from the beginning and no pairing is
  // needed. The fixed time comes back as paired_at in the reply below.
  write_file(host_dir() / "trusted.json", format_trusted_json({TrustedPeer{phone.id(), "Phone", "android", 1700000000}}));

  auto host = start_host({"--name", "Test Host"});
  EXPECT_EQ(listening_["event"], "listening");
  EXPECT_EQ(listening_["name"], "Test Host");
  // An assertion, because the hello is compared with this id further down.
  ASSERT_TRUE(is_device_id(listening_["device_id"])) << listening_.dump();
  const auto port = listening_["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);

  // The port is the one it listens on, and its certificate is the id it printed.
  ASSERT_TRUE(phone.connect(port));
  ASSERT_TRUE(phone.send(phone.hello()));
  auto pc_hello = phone.expect<Hello>(kLine);
  ASSERT_TRUE(pc_hello);
  // Compares the whole hello, so the id printed at the start must be the one the host sends over
  // the connection.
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

  // Shows the trust list read from disk, with name, platform and time unchanged.
  ASSERT_TRUE(host->write_line(R"({"cmd":"trusted"})"));
  auto trusted = host->read_json(kLine);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, (json{{"reply", "trusted"},
                            {"peers", {{{"id", phone.id()}, {"name", "Phone"}, {"platform", "android"},
                                        {"paired_at", 1700000000}}}}}));

  phone.close();
  // Claiming this line keeps the output in step: the next one read must belong to the second
  // connection.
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
  // The message comes before the close, so the phone can tell being unpaired from a lost
  // connection.
  EXPECT_TRUE(phone.expect<Unpair>(kLine));
  EXPECT_TRUE(phone.wait_closed(kLine));
  ASSERT_TRUE(host->write_line(R"({"cmd":"trusted"})"));
  // This must be the very next line. An event printed for the unpairing or the disconnection would
  // turn up here in place of the reply.
  auto after = host->read_json(kLine);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (json{{"reply", "trusted"}, {"peers", json::array()}}));

  // End of input is an orderly way to stop the host, and it has to exit with 0.
  host->close_stdin();
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
}

// One process gets all the commands in turn, so an error that ended it or left it a reply behind
// would fail the case that follows.
TEST_F(ToolsTest, HostAnswersBadCommandsAndKeepsRunning) {
  auto host = start_host();
  EXPECT_EQ(listening_["name"], "Tavo Host");
  struct Case {
    std::string line;
    std::string message;
  };
  // From the outside in: text that isn't JSON, JSON that isn't an object, a bad or unknown "cmd",
  // then missing or mistyped fields. Messages are compared word for word.
  const std::vector<Case> cases = {
      {"not json", "malformed command: not JSON"},
      {"[1,2]", "malformed command: not a JSON object"},
      {R"({"cmd":7})", "malformed command: \"cmd\" must be a string"},
      {R"({"cmd":"fly"})", "unknown command: fly"},
      {R"({"cmd":"unpair"})", "malformed command: \"device_id\" must be a string"},
      {R"({"cmd":"set_save_dir","path":""})", "malformed command: \"path\" must be a non-empty string"},
      {R"({"cmd":"pair","ttl_ms":0})",
       "malformed command: \"ttl_ms\" must be a number of milliseconds from 1 to 86400000"},
      {R"({"cmd":"pair","ttl_ms":"soon"})",
       "malformed command: \"ttl_ms\" must be a number of milliseconds from 1 to 86400000"},
      {R"({"cmd":"offer","device_id":"x"})", "malformed command: \"paths\" must be a list of strings"},
      {R"({"cmd":"offer","device_id":"x","paths":[1]})", "malformed command: \"paths\" must be a list of strings"},
      {R"({"cmd":"offer","paths":[]})", "malformed command: \"device_id\" must be a string"},
      {R"({"cmd":"accept"})", "malformed command: \"transfer_id\" must be a string"},
      {R"({"cmd":"cancel","transfer_id":5})", "malformed command: \"transfer_id\" must be a string"},
      {R"({"cmd":"clipboard_text"})", "malformed command: \"text\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(host->write_line(c.line));
    auto reply = host->read_json(kLine);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"reply", "error"}, {"message", c.message}}));
  }
  // Well-formed commands about nothing: answered, nothing happens.
  const std::vector<std::pair<json, json>> harmless = {
      {{{"cmd", "set_save_dir"}, {"path", (tmp_ / "elsewhere").string()}}, {{"reply", "set_save_dir"}}},
      {{{"cmd", "close_pairing"}}, {{"reply", "close_pairing"}}},
      {{{"cmd", "accept"}, {"transfer_id", "t"}}, {{"reply", "accept"}}},
      {{{"cmd", "decline"}, {"transfer_id", "t"}}, {{"reply", "decline"}}},
      {{{"cmd", "cancel"}, {"transfer_id", "t"}}, {{"reply", "cancel"}}},
      {{{"cmd", "clipboard_text"}, {"text", ""}}, {{"reply", "clipboard_text"}, {"sent", false}}},
      {{{"cmd", "offer"}, {"device_id", std::string(64, 'a')}, {"paths", {"/etc/hostname"}}},
       {{"reply", "offer"}, {"error", "that device isn't connected or can't receive files"}}},
  };
  for (const auto& [command, expected] : harmless) {
    ASSERT_TRUE(host->write_line(command.dump()));
    EXPECT_EQ(host->read_json(kLine), expected) << command.dump();
  }
  // A last question that needs a real answer shows that the host is still working and that none of
  // the commands added a peer.
  ASSERT_TRUE(host->write_line(R"({"cmd":"trusted"})"));
  EXPECT_EQ(host->read_json(kLine), (json{{"reply", "trusted"}, {"peers", json::array()}}));
  host->close_stdin();
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
}

TEST_F(ToolsTest, HostEndsOnSigtermAndTracesWithoutClipboardContent) {
  Phone phone("Phone");
  std::filesystem::create_directories(host_dir());
  write_file(host_dir() / "trusted.json", format_trusted_json({new_trusted_peer(phone.id(), "Phone", "android")}));
  // Turns on TAVO_DEBUG_LOG, without which there would be no trace to examine.
  auto host = start_host({}, /*debug_log=*/true);
  ASSERT_TRUE(phone.connect(listening_["port"].get<std::uint16_t>()));
  ASSERT_TRUE(phone.send(phone.hello()));
  ASSERT_TRUE(phone.expect<Hello>(kLine));
  expect_host_event(*host, "peer_connected");
  // A text that is easy to find, so that any trace of it in the log can be spotted.
  ASSERT_TRUE(phone.send(ClipboardBody{"e", "o", 1, "text/plain", "utf8", "hunter2-secret", std::string(64, '0')}));
  expect_host_event(*host, "clipboard");

  host->signal(SIGTERM);  // with a session still open
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
  // Read after the exit, so that the trace is complete, including what was written on the way out.
  const std::string trace = host->stderr_text();
  EXPECT_NE(trace.find("EVENT {\"event\":\"listening\""), std::string::npos) << trace;
  // Proves that the clipboard event did reach the trace. Without this, the next check would also
  // pass on a trace that merely left the event out.
  EXPECT_NE(trace.find("EVENT {\"event\":\"clipboard\""), std::string::npos) << trace;
  // Looks for the first part alone, so a shortened copy of the content fails as well.
  EXPECT_EQ(trace.find("hunter2"), std::string::npos) << trace;
}

// ---------------------------------------------------------------- tavo-peer

TEST_F(ToolsTest, PeerIdIsItsOwnAndStable) {
  const std::string first = peer_id();
  EXPECT_EQ(first.size(), 64u);
  // A second process in the same data directory must report the id of the first, so the identity
  // has to be kept on disk.
  EXPECT_EQ(peer_id(), first);
}

TEST_F(ToolsTest, PeerRefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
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
    // Reasons belong on stderr; stdout is kept for JSON lines, and a program reading it should see
    // nothing from a failed command.
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(last_peer_stderr_.find(c.reason), std::string::npos) << last_peer_stderr_;
  }
  // Without a data directory nothing runs.
  ChildProcess bare({TAVO_PEER_BIN, "id"}, env(), tmp_ / "bare.stderr");
  // A tool that hangs counts as 0 here, and so fails the check like one that succeeded.
  EXPECT_NE(bare.wait(kLine).value_or(0), 0);
}

// Short times make a missing answer show quickly: with a ping every 300 ms and a limit of 1,000
// ms, a device that ignores pings is dropped after about three of them.
ServerOptions quick_pings() {
  ServerOptions o = fast_options();
  o.ping_interval = 300ms;
  o.idle_timeout = 1000ms;
  return o;
}

TEST_F(ToolsTest, PeerKeepsASessionAnsweringPingsThenUnpairs) {
  Pc pc(quick_pings());
  // Run first, so the identity exists and can be trusted before the device connects with it.
  const std::string id = peer_id();
  ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Test Peer", "android")));
  // An entry for this PC: its port is the default, its id must match.
  write_paired(json::array({{{"id", pc.identity().device_id}, {"name", "Old name"}, {"host", "127.0.0.1"},
                             {"port", pc.port()}}}));

  // Names neither host nor port, so both have to come from the entry just written.
  auto peer = start_peer({"--name", "Test Peer", "--capabilities", "clipboard.text", "connect"});
  auto connected = peer->read_json(kLine);
  ASSERT_TRUE(connected) << peer->stderr_text();
  EXPECT_EQ(*connected, (json{{"event", "peer_connected"},
                              {"hello", wire_hello(pc.identity().device_id, "Test PC", "linux", kAllCapabilities)}}));
  auto registered = pc.expect_event<event::PeerConnected>(kLine);
  // The PC's view of the same hello: the name and the single capability from the command line must
  // have arrived.
  EXPECT_EQ(registered.hello, (Hello{id, "Test Peer", "android", "1.0.1", ProtocolRange{1, 1}, {"clipboard.text"}}));
  // The entry said "Old name"; connecting has to bring the stored name up to date.
  EXPECT_EQ(read_paired()[0]["name"], "Test PC");  // the name it goes by now

  // Well past the idle time-out: the PC's pings are answered.
  pc.expect_no_event(2500ms);
  EXPECT_TRUE(pc.server().connected_peer(id));

  ASSERT_TRUE(peer->write_line(R"({"cmd":"ping","seq":5})"));
  // The reply only confirms that the ping was sent. The pong comes from the PC and is a message of
  // its own on the next line.
  EXPECT_EQ(peer->read_json(kLine), (json{{"reply", "ping"}}));
  EXPECT_EQ(peer->read_json(kLine), (json{{"event", "message"}, {"type", "pong"}, {"body", {{"seq", 5}}}}));

  const ClipboardBody clip{"e-9", "pc", 2, "text/plain", "utf8", "from the PC", std::string(64, '1')};
  ASSERT_TRUE(pc.server().send_to(id, std::nullopt, clip));
  // The very next line again, so nothing else may have been printed since the pong.
  auto message = peer->read_json(kLine);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["type"], "clipboard");
  EXPECT_EQ((*message)["body"]["content"], "from the PC");
  EXPECT_EQ((*message)["body"]["eventId"], "e-9");

  // A command that only the host knows, a number below zero, an unknown name and broken JSON. The
  // session must survive all four, as the unpair command after them needs it.
  for (const char* line : {R"({"cmd":"trusted"})", R"({"cmd":"ping","seq":-1})", R"({"cmd":"nope"})", "{"}) {
    ASSERT_TRUE(peer->write_line(line));
    auto reply = peer->read_json(kLine);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["reply"], "error") << line;
  }

  ASSERT_TRUE(peer->write_line(R"({"cmd":"unpair"})"));
  EXPECT_EQ(peer->read_json(kLine), (json{{"reply", "unpair"}}));
  // Both sides must forget each other: the PC drops the id from its trust list and the device
  // empties its paired.json.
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
    // Every unpairing removes the id from the trust list, so the block has to put it there itself.
    ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Tavo Peer", "android")));
    auto peer = start_peer({"connect", "--port", port});
    // Reads the peer_connected line, so the next line can be compared as the result of the
    // unpairing.
    ASSERT_TRUE(peer->read_json(kLine));
    pc.expect_event<event::PeerConnected>(kLine);
    pc.server().unpair(id);
    EXPECT_EQ(peer->read_json(kLine), (json{{"event", "unpaired"}, {"device_id", pc.identity().device_id}}));
    EXPECT_EQ(peer->wait(kLine), 0) << peer->stderr_text();
    // The device wasn't asked to unpair, yet it has to drop its entry when told that the PC did.
    EXPECT_EQ(read_paired(), json::array());
  }
  {
    SCOPED_TRACE("end of input");
    ASSERT_TRUE(pc.trust().add(new_trusted_peer(id, "Tavo Peer", "android")));
    // The block before emptied paired.json, so the port on the command line is all the device has
    // to go by.
    auto peer = start_peer({"connect", "--port", port});
    ASSERT_TRUE(peer->read_json(kLine));
    pc.expect_event<event::PeerConnected>(kLine);
    peer->close_stdin();
    EXPECT_EQ(peer->read_json(kLine), (json{{"event", "peer_disconnected"}, {"device_id", pc.identity().device_id}}));
    EXPECT_EQ(peer->wait(kLine), 0) << peer->stderr_text();
    // The PC sees an ordinary disconnection, which leaves the trust in place; the next block
    // depends on it.
    EXPECT_EQ(pc.expect_event<event::PeerDisconnected>(kLine).device_id, id);
  }
  {
    SCOPED_TRACE("the unpair command");
    // Puts the entry back, so that there is something for the command to remove.
    write_paired(json::array({{{"id", pc.identity().device_id}, {"name", "PC"}, {"host", "127.0.0.1"},
                               {"port", pc.port()}}}));
    // Unlike the command inside a session, this one connects, unpairs and exits by itself, which
    // is why run_peer can be used.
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
  // Address and port lead to a PC that is really there, but the id is another. Only comparing the
  // id with the one the connection shows can reveal this.
  const json entry = {{"id", std::string(64, 'a')}, {"name", "Other PC"}, {"host", "127.0.0.1"}, {"port", pc.port()}};
  write_paired(json::array({entry}));
  auto [status, lines] = run_peer({"connect"});
  EXPECT_NE(status, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(last_peer_stderr_.find("is not the paired PC"), std::string::npos) << last_peer_stderr_;
  // The device must break off before it says who it is, so the PC reports nothing, although it
  // would have trusted this id.
  pc.expect_no_event(300ms);  // no hello was sent
  // A refused connection must leave the stored entry as it was.
  EXPECT_EQ(read_paired(), json::array({entry}));
}

// ---------------------------------------------------------------- pairing, clipboard and transfers through the tools

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A tool's stdout as JSON lines: replies to commands and events, kept until
// a test asks for them, so the order in which they interleave does not matter.
class Lines {
 public:
  explicit Lines(std::unique_ptr<ChildProcess> proc) : proc_(std::move(proc)) {}
  // Gives access to the input, the stderr text and the signals. Reading output through it directly
  // would take lines away from wait and finish.
  ChildProcess& proc() { return *proc_; }
  // Every line read so far, in order.
  const std::vector<json>& all() const { return all_; }

  // Writes a command and returns its reply.
  json command(const json& cmd) {
    EXPECT_TRUE(proc_->write_line(cmd.dump()));
    return wait([](const json& j) { return j.contains("reply"); });
  }

  // The first unclaimed line that satisfies `pred`, waiting for new ones
  // until `timeout`; null when none came.
  json wait(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 30s) {
    // One deadline for the whole wait; a steady flow of lines that don't match can't extend it.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Looks through the lines already read before waiting for new ones, since the event may have
      // come while another was awaited. The oldest match wins and is removed, so the same call
      // made again finds the next one.
      for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
        if (pred(*it)) {
          json found = *it;
          unclaimed_.erase(it);
          return found;
        }
      }
      // Recomputed after every line, so each read waits only for the time that is left.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = left.count() > 0 ? proc_->read_line(left) : std::nullopt;
      if (!line) {
        // A failure lists what did arrive, which often shows at once that the event came in
        // another state or under another name.
        std::string seen;
        for (const json& j : unclaimed_) seen += "\n  " + j.dump();
        ADD_FAILURE() << "no such line; unclaimed:" << seen << "\nstderr: " << proc_->stderr_text();
        return json();
      }
      json j = json::parse(*line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << *line;
      // Each line goes into both lists: claiming removes it from unclaimed_, while all_ keeps the
      // full record for checks on order and progress.
      all_.push_back(j);
      unclaimed_.push_back(std::move(j));
    }
  }

  // value with a default also copes with replies, which have no "event".
  json wait_event(const std::string& name) {
    return wait([name](const json& j) { return j.value("event", "") == name; });
  }
  // The transfer event of `id` (any id when empty) in `state`.
  json wait_transfer(const std::string& id, const std::string& state) {
    return wait([&](const json& j) {
      // The transfer fields are looked at only once the line is known to be a transfer event.
      return j.value("event", "") == "transfer" && j["info"]["state"] == state &&
             (id.empty() || j["info"]["id"] == id);
    });
  }

  // Reads to the end of output and waits for the exit status.
  int finish() {
    // Ends when the output closes, or when 60 s pass without a line. The lines read here can still
    // be claimed with wait afterwards.
    while (auto line = proc_->read_line(60s)) {
      json j = json::parse(*line, nullptr, false);
      all_.push_back(j);
      unclaimed_.push_back(std::move(j));
    }
    // An exit that doesn't come in time is returned as -1.
    return proc_->wait(kLine).value_or(-1);
  }

 private:
  std::unique_ptr<ChildProcess> proc_;
  // Only ever grows, in the order of the output.
  std::vector<json> all_;
  // The lines no test has asked for yet, oldest first.
  std::deque<json> unclaimed_;
};

// The transfer id of an offer's reply.
std::string offered_id(const json& reply) {
  // Reports the refusal with its reason. The id returned is then empty, which wait_transfer reads
  // as "any", so tests that go on should check it first.
  if (!reply.contains("transfer_id")) ADD_FAILURE() << "the offer was refused: " << reply.dump();
  return reply.value("transfer_id", "");
}

// Copies the matching lines in their order, so back() on the result is the latest event of that
// name.
std::vector<json> events_named(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> out;
  for (const json& j : lines) {
    if (j.value("event", "") == name) out.push_back(j);
  }
  return out;
}

// Lets tests compare files of any size by a short text. It reads 1 MiB at a time; an unreadable
// file fails the test and yields the digest of empty input.
std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // Only the bytes really read are hashed. The final read falls short in most files, and the
    // rest of the buffer still holds older data.
    const auto n = static_cast<std::size_t>(in.gcount());
    hash.update({reinterpret_cast<const std::uint8_t*>(buf.data()), n});
  }
  const auto d = hash.finish();
  return to_hex(d);
}

// Distinct content for each seed, cheap to make in any size.
void write_pattern(const fs::path& path, std::size_t size, std::uint32_t seed) {
  // Callers may name a file in a directory that doesn't exist yet.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint32_t> block(1 << 16);
  // Unsigned arithmetic wraps at 2^32, and an odd factor keeps the starting values of different
  // seeds apart.
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t left = size; left > 0;) {
    // Fills the whole block even when only part of it is written: a file of 10 bytes gets the
    // first 10 of 262,144.
    for (auto& w : block) {
      x = x * 1664525u + 1013904223u;
      w = x;
    }
    // Limits the last write to what is left, so the file ends up with exactly the size asked for,
    // whether or not that is a multiple of four.
    const std::size_t n = std::min(left, block.size() * sizeof(std::uint32_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::vector<std::string> partial_files(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code, a directory that doesn't exist gives an empty list and no exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Goes by the extension and looks only at the directory itself, not below it.
    if (e.path().extension() == ".tavo-part") out.push_back(e.path().filename().string());
  }
  return out;
}

// The tools as the user runs them: tavo-host in one directory, any number of
// tavo-peer devices in others, paired through the tools themselves.
class ToolsFlowTest : public ToolsTest {
 protected:
  // One directory for each name, so a device keeps its identity and its pairings from one command
  // to the next within a test.
  fs::path device_dir(const std::string& name) const { return tmp_ / "devices" / name; }

  std::unique_ptr<Lines> host(std::vector<std::string> extra = {}) {
    auto h = std::make_unique<Lines>(start_host(std::move(extra)));
    // Set only here: host() has to run before anything that uses the port or the id. They are kept
    // as strings because they go into arguments and URIs.
    host_port_ = std::to_string(listening_["port"].get<std::uint16_t>());
    host_id_ = listening_["device_id"].get<std::string>();
    return h;
  }

  std::unique_ptr<ChildProcess> start_device(const std::string& name, std::vector<std::string> args) {
    // The directory and the announced name both come from `name`, which is how connected_id can
    // find the device in the host's output.
    std::vector<std::string> argv = {TAVO_PEER_BIN, "--data-dir", device_dir(name).string(), "--name", name};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each device has its own stderr file, so devices running side by side don't mix their
    // messages.
    return std::make_unique<ChildProcess>(argv, env(), tmp_ / (name + ".stderr"));
  }

  // Runs a tavo-peer command of device `name` to its end.
  std::pair<int, std::vector<json>> run_device(const std::string& name, std::vector<std::string> args) {
    Lines lines(start_device(name, std::move(args)));
    // The commands run this way take their work from the arguments and need no input.
    lines.proc().close_stdin();
    const int status = lines.finish();
    last_peer_stderr_ = lines.proc().stderr_text();
    // Returns every line, with nothing claimed, so tests can check the complete output.
    return {status, lines.all()};
  }

  // The connected device `name` as the host reported it (the event is consumed).
  std::string connected_id(Lines& h, const std::string& name) {
    // Matches by name because several devices can be connected, and their events may come in any
    // order.
    auto e = h.wait([&](const json& j) { return j.value("event", "") == "peer_connected" && j["hello"]["name"] == name; });
    return e["hello"].value("deviceId", "");
  }

  // Pairs device `name` with the host by the six-digit code; returns its id.
  std::string pair_by_code(Lines& h, const std::string& name) {
    // Each call opens a session of its own, so devices can be paired one after the other.
    const json reply = h.command({{"cmd", "pair"}});
    auto [status, lines] =
        run_device(name, {"pair", "--port", host_port_, "--code", reply.value("code", "")});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    // Pairing leaves three events at the host: paired, connected and disconnected. Claiming them
    // all means that a later connected_id waits for the next real session and doesn't find this
    // one.
    auto paired = h.wait_event("paired");
    const std::string id = connected_id(h, name);
    h.wait([&](const json& j) { return j.value("event", "") == "peer_disconnected" && j["device_id"] == id; });
    // The device that was paired and the one that was connected have to be the same.
    EXPECT_EQ(paired["hello"].value("deviceId", ""), id);
    return id;
  }

  std::string host_port_;
  std::string host_id_;
};

// Goes through the ways to pair on a single host, failures first where they share a session with a
// success: neither a URI with a foreign id nor a wrong code may use the session up.
TEST_F(ToolsFlowTest, PairingByUriAndByCodeThenReconnecting) {
  auto h = host({"--name", "Büro PC"});
  const json first = h->command({{"cmd", "pair"}});
  const std::string uri = first.value("uri", "");
  // Position 0 makes rfind test the beginning only. The non-ASCII name shows that the host encodes
  // UTF-8 bytes and spaces.
  ASSERT_EQ(uri.rfind("tavo://pair?v=1&id=" + host_id_ + "&n=B%C3%BCro%20PC&s=", 0), 0u) << uri;
  EXPECT_NE(uri.find("&p=" + host_port_ + "&h="), std::string::npos) << uri;
  EXPECT_TRUE(std::regex_match(first.value("code", ""), std::regex("[0-9]{6}"))) << first.dump();
  auto parsed = device::parse_pairing_uri(uri);
  ASSERT_TRUE(parsed);

  {
    SCOPED_TRACE("a URI whose id is another PC");
    std::string forged = uri;
    const auto at = forged.find("&id=") + 4;
    // Still a hex digit, and never the same one, whatever the id starts with.
    forged[at] = forged[at] == 'a' ? 'b' : 'a';
    auto [status, lines] = run_device("Pixel", {"pair", "--uri", forged});
    EXPECT_NE(status, 0);
    EXPECT_NE(last_peer_stderr_.find("is not the PC of the pairing code"), std::string::npos) << last_peer_stderr_;
  }
  {
    SCOPED_TRACE("by the URI, as read from the QR code");
    auto [status, lines] = run_device("Pixel", {"pair", "--uri", uri});
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    // Pairing must print one line and nothing else, which also makes lines[0] valid below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (json{{"event", "paired"}, {"pc", {{"id", host_id_}, {"name", "Büro PC"}}}}));
    // Reached at the PC's first address that answers, this machine last.
    const json stored = json::parse(read_file(device_dir("Pixel") / "paired.json"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], host_id_);
    EXPECT_EQ(stored[0]["name"], "Büro PC");
    EXPECT_EQ(std::to_string(stored[0]["port"].get<int>()), host_port_);
    // Computed from the parsed URI, because the addresses of the machine running the test aren't
    // known beforehand.
    const std::string expected_host = parsed->hosts.empty() ? "127.0.0.1" : parsed->hosts[0];
    EXPECT_EQ(stored[0]["host"], expected_host);
    EXPECT_EQ(h->wait_event("paired")["hello"]["name"], "Pixel");
    // Takes this session's event out of the queue, so the last part of the test can wait for a new
    // connection of the same name.
    EXPECT_EQ(connected_id(*h, "Pixel").size(), 64u);
    h->wait_event("peer_disconnected");
  }
  {
    SCOPED_TRACE("the same URI again: the session is used up");
    auto [status, lines] = run_device("Tablet", {"pair", "--uri", uri});
    EXPECT_NE(status, 0);
    EXPECT_NE(last_peer_stderr_.find("pairing refused: no_session"), std::string::npos) << last_peer_stderr_;
  }
  {
    SCOPED_TRACE("a session that has expired");
    const json brief = h->command({{"cmd", "pair"}, {"ttl_ms", 1}});
    // Five times the session's life. The code was valid when it was issued, and only time has made
    // it useless.
    std::this_thread::sleep_for(5ms);
    auto [status, lines] = run_device("Tablet", {"pair", "--port", host_port_, "--code", brief.value("code", "")});
    EXPECT_NE(status, 0);
    EXPECT_NE(last_peer_stderr_.find("pairing refused: expired"), std::string::npos) << last_peer_stderr_;
  }
  {
    SCOPED_TRACE("a URI without addresses: this machine");
    std::string no_hosts = h->command({{"cmd", "pair"}}).value("uri", "");
    // from points behind "&h=", and the erase stops at "&exp=", so only the list of addresses goes
    // and the URI still parses.
    const auto from = no_hosts.find("&h=") + 3;
    no_hosts.erase(from, no_hosts.find("&exp=") - from);
    auto [status, lines] = run_device("Tablet", {"pair", "--uri", no_hosts});
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    EXPECT_EQ(json::parse(read_file(device_dir("Tablet") / "paired.json"))[0]["host"], "127.0.0.1");
    h->wait_event("paired");
  }
  {
    SCOPED_TRACE("by the code: a wrong one, then the right one");
    const std::string code = h->command({{"cmd", "pair"}}).value("code", "");
    // The fallback covers the one case in which 000000 would be right.
    const std::string wrong = code == "000000" ? "000001" : "000000";
    auto [bad, unused] = run_device("Laptop", {"pair", "--port", host_port_, "--code", wrong});
    EXPECT_NE(bad, 0);
    EXPECT_NE(last_peer_stderr_.find("wrong code"), std::string::npos) << last_peer_stderr_;
    auto [status, lines] = run_device("Laptop", {"pair", "--host", "127.0.0.1", "--port", host_port_, "--code", code});
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    EXPECT_EQ(lines, (std::vector<json>{{{"event", "paired"}, {"pc", {{"id", host_id_}, {"name", "Büro PC"}}}}}));
    // The host has to name the device that paired in the end, after the failed try with the same
    // name.
    EXPECT_EQ(h->wait_event("paired")["hello"]["name"], "Laptop");
  }

  const json trusted = h->command({{"cmd", "trusted"}});
  std::set<std::string> names;
  for (const auto& p : trusted["peers"]) names.insert(p["name"].get<std::string>());
  // Tablet failed twice before it paired, and Laptop once; the three devices that succeeded are
  // all the host may know.
  EXPECT_EQ(names, (std::set<std::string>{"Pixel", "Tablet", "Laptop"}));

  // Paired for good: a plain connection, no pairing session needed.
  EXPECT_EQ(h->command({{"cmd", "close_pairing"}}), (json{{"reply", "close_pairing"}}));
  // Works from what Pixel stored when it paired. The pairing session is closed by now, so only
  // lasting trust can let it in.
  Lines pixel(start_device("Pixel", {"connect"}));
  EXPECT_EQ(pixel.wait_event("peer_connected")["hello"]["deviceId"], host_id_);
  EXPECT_EQ(connected_id(*h, "Pixel").size(), 64u);
  // Connect mode would otherwise go on waiting for commands, and finish with it.
  pixel.proc().close_stdin();
  EXPECT_EQ(pixel.finish(), 0) << pixel.proc().stderr_text();
}

TEST_F(ToolsFlowTest, ClipboardTextBothWays) {
  auto h = host();
  const std::string reader_id = pair_by_code(*h, "Reader");
  // Paired under its own name; that it takes no text is decided later, by the capabilities it
  // announces when it connects.
  pair_by_code(*h, "Deaf");

  {
    SCOPED_TRACE("clip: one item from the device");
    auto [status, lines] = run_device("Reader", {"clip", "--port", host_port_, "--text", "from the phone ✓"});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    // Its own session: connected, the item, and gone again.
    EXPECT_EQ(connected_id(*h, "Reader"), reader_id);
    const json clip = h->wait_event("clipboard");
    // Claimed here so that the host's record of the short clip session is used up before the long
    // one begins.
    EXPECT_EQ(h->wait_event("peer_disconnected")["device_id"], reader_id);
    EXPECT_EQ(clip["from"], reader_id);
    EXPECT_EQ(clip["body"]["origin"], reader_id);
    EXPECT_EQ(clip["body"]["content"], "from the phone ✓");
    EXPECT_EQ(clip["body"]["mime"], "text/plain");
    EXPECT_EQ(clip["body"]["encoding"], "utf8");
    // Computed anew from the text, so the digest sent must fit the content after its way through
    // JSON and the network.
    EXPECT_EQ(clip["body"]["sha256"], to_hex(sha256(std::string_view("from the phone ✓"))));
  }

  // The host's text reaches the device that takes clipboard text, and only it.
  Lines reader(start_device("Reader", {"connect", "--port", host_port_}));
  // The missing clipboard.text is the only thing that keeps the host's text from this device.
  Lines deaf(start_device("Deaf", {"--capabilities", "file.receive", "connect", "--port", host_port_}));
  // The host sends to the sessions it has at that moment, so both must be registered first.
  connected_id(*h, "Reader");
  connected_id(*h, "Deaf");
  EXPECT_EQ(h->command({{"cmd", "clipboard_text"}, {"text", "from the PC"}}),
            (json{{"reply", "clipboard_text"}, {"sent", true}}));
  const json got = reader.wait_event("message");
  EXPECT_EQ(got["type"], "clipboard");
  EXPECT_EQ(got["body"]["content"], "from the PC");
  EXPECT_EQ(got["body"]["origin"], host_id_);
  // The same text again, or nothing, builds no item.
  EXPECT_EQ(h->command({{"cmd", "clipboard_text"}, {"text", "from the PC"}}),
            (json{{"reply", "clipboard_text"}, {"sent", false}}));
  EXPECT_EQ(h->command({{"cmd", "clipboard_text"}, {"text", ""}}), (json{{"reply", "clipboard_text"}, {"sent", false}}));
  // The PC answers in order: a pong after its clipboard item would have come
  // after the item, so a first message that is the pong means there was none.
  EXPECT_EQ(deaf.command({{"cmd", "ping"}, {"seq", 7}}), (json{{"reply", "ping"}}));
  EXPECT_EQ(deaf.wait_event("message"), (json{{"event", "message"}, {"type", "pong"}, {"body", {{"seq", 7}}}}));

  // And from the connected device, through its own ClipboardSync.
  EXPECT_EQ(reader.command({{"cmd", "clipboard_text"}, {"text", "typed on the phone"}}),
            (json{{"reply", "clipboard_text"}, {"sent", true}}));
  EXPECT_EQ(h->wait_event("clipboard")["body"]["content"], "typed on the phone");
  // Deaf never announced clipboard.text, yet its own item goes out and arrives: the list speaks of
  // receiving.
  EXPECT_EQ(deaf.command({{"cmd", "clipboard_text"}, {"text", "the PC takes it"}})["sent"], true);
  EXPECT_EQ(h->wait_event("clipboard")["body"]["content"], "the PC takes it");

  // Both inputs are closed before either exit is awaited, so the two devices can shut down side by
  // side.
  reader.proc().close_stdin();
  deaf.proc().close_stdin();
  EXPECT_EQ(reader.finish(), 0);
  EXPECT_EQ(deaf.finish(), 0);
}

// Checks one finished send: the sender's progress events and exit, and the
// host's record and files.
struct SentFile {
  // Read again after the transfer, for the digest that the saved copy has to match.
  fs::path source;
  // Written out by hand in each case, so that the numbering of equal names is part of what is
  // tested.
  std::string saved_name;
};

void expect_progress(const std::vector<json>& lines, const std::string& id, std::uint64_t total,
                     Clock::duration took) {
  std::vector<json> progress;
  for (const json& p : events_named(lines, "progress")) {
    // A device that receives twice prints events for both transfers, and their counts must not be
    // mixed.
    if (p["transfer_id"] == id) progress.push_back(p);
  }
  // Leaves only this helper when it fails; the calling test carries on.
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const json& p : progress) {
    EXPECT_EQ(p["total_bytes"], total);
    // Progress may stand still between two events but not fall.
    EXPECT_GE(p["sent_bytes"].get<std::uint64_t>(), last) << p.dump();
    last = p["sent_bytes"].get<std::uint64_t>();
  }
  // The last event must show the full count, so a progress bar fed from these events would end at
  // 100 percent.
  EXPECT_EQ(last, total);
  // At most one per 100 ms, plus the first and the last.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // For a run of 1,050 ms the limit is 10 + 2 = 12.
  EXPECT_LE(progress.size(), static_cast<std::size_t>(ms / 100 + 2)) << ms << " ms";
}

TEST_F(ToolsFlowTest, SendingToAnAutoAcceptingHost) {
  const fs::path saved = tmp_ / "saved";
  // The host answers by itself, which leaves the sending tool free to run through without the test
  // stepping in.
  auto h = host({"--auto-accept", "--save-dir", saved.string()});
  const std::string phone_id = pair_by_code(*h, "Phone");
  const fs::path src = tmp_ / "src";
  // Many frames and many progress intervals; about 6 s in the sanitizer build.
  constexpr std::size_t kLarge = 200u << 20;
  write_pattern(src / "large.bin", kLarge, 1);
  write_pattern(src / "a.txt", 1000, 2);
  write_pattern(src / "empty.dat", 0, 3);
  write_pattern(src / "other" / "a.txt", 300'000, 4);

  struct Case {
    std::string name;
    std::vector<SentFile> files;
  };
  // Later cases find the files of earlier ones in the save directory: empty.dat is there from the
  // second when the third sends it again, hence the number in its new name.
  const std::vector<Case> cases = {
      {"one large file", {{src / "large.bin", "large.bin"}}},
      {"several, an empty one and two of the same name",
       {{src / "a.txt", "a.txt"}, {src / "empty.dat", "empty.dat"}, {src / "other" / "a.txt", "a (1).txt"}}},
      {"a zero-byte file alone", {{src / "empty.dat", "empty (1).dat"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"send", "--port", host_port_};
    std::uint64_t total = 0;
    for (const auto& f : c.files) {
      args.push_back(f.source.string());
      // Taken from the disk and not from the sizes above, so it holds for any list of files.
      total += fs::file_size(f.source);
    }
    const auto start = Clock::now();
    auto [status, lines] = run_device("Phone", args);
    // Includes the start of the process and the TLS handshake, so it is an upper bound for the
    // transfer and can't make the limit on progress too tight.
    const auto took = Clock::now() - start;
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    const auto sender_done = events_named(lines, "transfer");
    // back() below needs at least one event.
    ASSERT_FALSE(sender_done.empty());
    EXPECT_EQ(sender_done.back()["info"]["state"], "Completed");
    const std::string id = sender_done.back()["info"]["id"];
    expect_progress(lines, id, total, took);

    // The host's own record of the same transfer; by now its events wait in the pipe or in the
    // unclaimed lines.
    const json done = h->wait_transfer(id, "Completed");
    EXPECT_EQ(done["info"]["peer_id"], phone_id);
    EXPECT_EQ(done["info"]["direction"], "Incoming");
    EXPECT_EQ(done["info"]["sent_bytes"], total);
    EXPECT_EQ(done["info"]["total_bytes"], total);
    std::vector<std::string> expected_paths;
    for (const auto& f : c.files) expected_paths.push_back((saved / f.saved_name).string());
    // Compares paths in the order in which the files were sent.
    EXPECT_EQ(done["info"]["saved_paths"], expected_paths);
    for (const auto& f : c.files) EXPECT_EQ(file_digest(saved / f.saved_name), file_digest(f.source)) << f.saved_name;
    EXPECT_TRUE(partial_files(saved).empty());
  }
}

TEST_F(ToolsFlowTest, AnsweredOffersFromTheHostAndTheDeviceInConnectMode) {
  auto h = host();
  const std::string phone_id = pair_by_code(*h, "Phone");
  const fs::path src = tmp_ / "src";
  write_pattern(src / "photo.jpg", 700'000, 5);
  write_pattern(src / "notes.txt", 2'000, 6);
  const fs::path out = tmp_ / "phone-files";
  Lines phone(start_device("Phone", {"connect", "--port", host_port_, "--out", out.string()}));
  // The host can offer only to a device it has registered.
  connected_id(*h, "Phone");

  {
    SCOPED_TRACE("the host offers, the device accepts");
    const std::string id = offered_id(
        h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", {(src / "photo.jpg").string()}}}));
    // An empty id would match any transfer in the waits that follow.
    ASSERT_FALSE(id.empty());
    const json offer = phone.wait_transfer(id, "Offered");
    EXPECT_EQ(offer["info"]["names"], json({"photo.jpg"}));
    EXPECT_EQ(offer["info"]["direction"], "Incoming");
    EXPECT_EQ(offer["info"]["peer_id"], host_id_);
    EXPECT_EQ(phone.command({{"cmd", "accept"}, {"transfer_id", id}}), (json{{"reply", "accept"}}));
    const json done = phone.wait_transfer(id, "Completed");
    EXPECT_EQ(done["info"]["saved_paths"], json({(out / "photo.jpg").string()}));
    EXPECT_EQ(file_digest(out / "photo.jpg"), file_digest(src / "photo.jpg"));
    // Both ends have to report completion; the host's count shows that it sent the whole file.
    EXPECT_EQ(h->wait_transfer(id, "Completed")["info"]["sent_bytes"], 700'000);
  }
  {
    SCOPED_TRACE("the host offers, the device declines");
    const std::string id = offered_id(
        h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", {(src / "notes.txt").string()}}}));
    phone.wait_transfer(id, "Offered");
    EXPECT_EQ(phone.command({{"cmd", "decline"}, {"transfer_id", id}}), (json{{"reply", "decline"}}));
    // The answer was given at the device, so the host learns of it over the connection.
    h->wait_transfer(id, "Declined");
  }
  {
    SCOPED_TRACE("the device offers, the host accepts");
    const std::string id = offered_id(phone.command({{"cmd", "offer"}, {"paths", {(src / "notes.txt").string()}}}));
    ASSERT_FALSE(id.empty());
    // The host may accept only what it has received, and the reply to the device's offer doesn't
    // prove that it has.
    h->wait_transfer(id, "Offered");
    EXPECT_EQ(h->command({{"cmd", "accept"}, {"transfer_id", id}}), (json{{"reply", "accept"}}));
    EXPECT_EQ(phone.wait_transfer(id, "Completed")["info"]["sent_bytes"], 2'000);
    const json saved = h->wait_transfer(id, "Completed");
    // No save directory was given, so the test takes the path from the host's record instead of
    // assuming one.
    EXPECT_EQ(file_digest(saved["info"]["saved_paths"][0].get<std::string>()), file_digest(src / "notes.txt"));
  }
  {
    SCOPED_TRACE("the device offers, the host declines");
    const std::string id = offered_id(phone.command({{"cmd", "offer"}, {"paths", {(src / "notes.txt").string()}}}));
    h->wait_transfer(id, "Offered");
    h->command({{"cmd", "decline"}, {"transfer_id", id}});
    phone.wait_transfer(id, "Declined");
  }
  {
    SCOPED_TRACE("the device offers, then cancels");
    const std::string id = offered_id(phone.command({{"cmd", "offer"}, {"paths", {(src / "notes.txt").string()}}}));
    // Without this wait the cancellation could be sent before the test knows that the host had the
    // offer.
    h->wait_transfer(id, "Offered");
    EXPECT_EQ(phone.command({{"cmd", "cancel"}, {"transfer_id", id}}), (json{{"reply", "cancel"}}));
    phone.wait_transfer(id, "Cancelled");
    h->wait_transfer(id, "Cancelled");
  }
  {
    SCOPED_TRACE("refusals");
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"paths", {(src / "missing.bin").string()}}}),
              (json{{"reply", "offer"}, {"error", "\u201Cmissing.bin\u201D can't be read"}}));
    // src exists but is a directory, which gets its own message, apart from that of a missing
    // file.
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"paths", {src.string()}}}),
              (json{{"reply", "offer"}, {"error", "\u201Csrc\u201D is not a file"}}));
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"paths", json::array()}}),
              (json{{"reply", "offer"}, {"error", "nothing to send"}}));
    // Sixty-four times f has the form of a device id but isn't that of the connected PC.
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"device_id", std::string(64, 'f')}, {"paths", {(src / "notes.txt").string()}}}),
              (json{{"reply", "offer"}, {"error", "that device isn't connected or can't receive files"}}));
  }
  phone.proc().close_stdin();
  EXPECT_EQ(phone.finish(), 0) << phone.proc().stderr_text();
}

TEST_F(ToolsFlowTest, SendEndsWithThePcsAnswer) {
  // Without --auto-accept the test decides over each offer.
  auto h = host();
  pair_by_code(*h, "Phone");
  write_pattern(tmp_ / "doc.pdf", 10'000, 7);
  {
    SCOPED_TRACE("declined");
    Lines send(start_device("Phone", {"send", "--port", host_port_, (tmp_ / "doc.pdf").string()}));
    // An empty id accepts any offer, and there is only one open. Claimed events don't come back,
    // so the second block gets its own.
    const std::string id = h->wait_transfer("", "Offered")["info"]["id"];
    h->command({{"cmd", "decline"}, {"transfer_id", id}});
    EXPECT_NE(send.finish(), 0);
    EXPECT_NE(send.proc().stderr_text().find("the PC declined the files"), std::string::npos)
        << send.proc().stderr_text();
    // The state must also be in the JSON output, for programs that don't read stderr.
    EXPECT_EQ(events_named(send.all(), "transfer").back()["info"]["state"], "Declined");
  }
  {
    SCOPED_TRACE("cancelled before it was answered");
    Lines send(start_device("Phone", {"send", "--port", host_port_, (tmp_ / "doc.pdf").string()}));
    const std::string id = h->wait_transfer("", "Offered")["info"]["id"];
    // Cancelling an unanswered offer from the host's side must end the sender with a message
    // different from that of a decline.
    h->command({{"cmd", "cancel"}, {"transfer_id", id}});
    EXPECT_NE(send.finish(), 0);
    EXPECT_NE(send.proc().stderr_text().find("the transfer was cancelled"), std::string::npos)
        << send.proc().stderr_text();
  }
}

TEST_F(ToolsFlowTest, HostOffersToAReceivingDevice) {
  auto h = host();
  const std::string phone_id = pair_by_code(*h, "Phone");
  const fs::path src = tmp_ / "src";
  constexpr std::uint64_t kLarge = 200u << 20;
  write_pattern(src / "one.bin", kLarge, 8);
  write_pattern(src / "empty.txt", 0, 11);
  write_pattern(src / "two.txt", 10, 9);
  write_pattern(src / "sub" / "two.txt", 20, 10);
  const fs::path out = tmp_ / "inbox";
  // The device stays until two transfers are complete and then exits by itself; finish below
  // relies on that.
  Lines receiver(start_device("Phone", {"receive", "--port", host_port_, "--out", out.string(), "--count", "2"}));
  connected_id(*h, "Phone");

  const std::string first = offered_id(
      h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", {(src / "one.bin").string()}}}));
  // The second offer waits for the first to complete, which fixes the order and leaves each
  // transfer to be counted alone.
  h->wait_transfer(first, "Completed");
  // The names clash only at the receiver: the two files come from different directories and end up
  // in one.
  const json second_paths = {(src / "two.txt").string(), (src / "empty.txt").string(), (src / "sub" / "two.txt").string()};
  const std::string second =
      offered_id(h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", second_paths}}));
  EXPECT_EQ(h->wait_transfer(second, "Completed")["info"]["sent_bytes"], 30);
  EXPECT_EQ(receiver.finish(), 0) << receiver.proc().stderr_text();

  std::map<std::string, json> done;
  for (const json& t : events_named(receiver.all(), "transfer")) {
    // A transfer passes through several states, and only its final record goes into the map.
    if (t["info"]["state"] == "Completed") done[t["info"]["id"]] = t["info"];
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[first]["saved_paths"], json({(out / "one.bin").string()}));
  EXPECT_EQ(done[first]["sent_bytes"], kLarge);
  EXPECT_EQ(done[second]["saved_paths"],
            json({(out / "two.txt").string(), (out / "empty.txt").string(), (out / "two (1).txt").string()}));
  EXPECT_EQ(fs::file_size(out / "empty.txt"), 0u);
  EXPECT_EQ(file_digest(out / "one.bin"), file_digest(src / "one.bin"));
  EXPECT_EQ(file_digest(out / "two.txt"), file_digest(src / "two.txt"));
  EXPECT_EQ(file_digest(out / "two (1).txt"), file_digest(src / "sub" / "two.txt"));
  // 60 s is assumed, not measured: 60,000 / 100 + 2 = 602 events at most.
  expect_progress(receiver.all(), first, kLarge, 60s);
}

// Five files; the first data connection is cut in the middle of the third.
struct FiveFiles {
  std::vector<fs::path> paths;
  // Set by the constructor from the sizes, so that changing them moves the cut along.
  std::uint64_t cut = 0;

  explicit FiveFiles(const fs::path& dir) {
    // The cut must fall inside a file for the test to cover resuming in the middle of one; the
    // empty file after it has to be created without any data arriving.
    const std::vector<std::size_t> sizes = {200'000, 1'000, 900'000, 0, 450'000};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      paths.push_back(dir / ("part" + std::to_string(i) + ".bin"));
      // The index goes into the seed, so no two parts have the same content.
      write_pattern(paths.back(), sizes[i], 20 + static_cast<std::uint32_t>(i));
    }
    // Half of the third file is 450,000 bytes, which puts the cut at 651,000.
    cut = sizes[0] + sizes[1] + sizes[2] / 2;
  }

  void expect_copied_to(const fs::path& dir) const {
    // Finds the copies by their original names, so the target directory must not have held files
    // of the same names before.
    for (const auto& p : paths) EXPECT_EQ(file_digest(dir / p.filename()), file_digest(p)) << p.filename();
    EXPECT_TRUE(partial_files(dir).empty());
  }
};

// The tool's own record of the transfer: it broke once and went on from
// where the receiver stood, never from the start.
void expect_resumed(const std::vector<json>& lines, std::uint64_t cut) {
  std::vector<std::string> states;
  for (const json& t : events_named(lines, "transfer")) states.push_back(t["info"]["state"]);
  // Without a recorded interruption the test would have shown an ordinary transfer and nothing
  // about resuming.
  EXPECT_NE(std::find(states.begin(), states.end(), "Interrupted"), states.end());
  EXPECT_EQ(states.back(), "Completed");
  std::uint64_t last = 0;
  for (const json& p : events_named(lines, "progress")) {
    // Starting again from the first byte would make the count fall below what was reported before
    // the break.
    EXPECT_GE(p["sent_bytes"].get<std::uint64_t>(), last);
    last = p["sent_bytes"].get<std::uint64_t>();
  }
  EXPECT_GE(last, cut);
}

TEST_F(ToolsFlowTest, SendResumesAfterABrokenDataConnection) {
  const fs::path saved = tmp_ / "saved";
  auto h = host({"--auto-accept", "--save-dir", saved.string()});
  pair_by_code(*h, "Phone");
  const FiveFiles files(tmp_ / "src");
  // The tool breaks its own connection after this many bytes, which makes the moment repeatable.
  std::vector<std::string> args = {"send", "--port", host_port_, "--stop-after", std::to_string(files.cut)};
  for (const auto& p : files.paths) args.push_back(p.string());
  // A single run covers the break and the resumption: the tool has to reconnect without being
  // started again.
  auto [status, lines] = run_device("Phone", args);
  ASSERT_EQ(status, 0) << last_peer_stderr_;
  expect_resumed(lines, files.cut);
  const std::string id = events_named(lines, "transfer").back()["info"]["id"];
  // Claimed before Completed; both events are already there, since the sender has exited.
  h->wait_transfer(id, "Interrupted");
  EXPECT_EQ(h->wait_transfer(id, "Completed")["info"]["saved_paths"].size(), 5u);
  // Digests catch bytes lost or written twice at the seam, which a comparison of sizes could miss.
  files.expect_copied_to(saved);
}

TEST_F(ToolsFlowTest, ReceiveResumesAfterABrokenDataConnection) {
  auto h = host();
  const std::string phone_id = pair_by_code(*h, "Phone");
  const FiveFiles files(tmp_ / "src");
  const fs::path out = tmp_ / "inbox";
  // The option works on the receiving side too, so the break can be caused from either end.
  Lines receiver(start_device("Phone", {"receive", "--port", host_port_, "--out", out.string(), "--count", "1",
                                        "--stop-after", std::to_string(files.cut)}));
  connected_id(*h, "Phone");
  // Begins as an explicit array, so that it stays a list of strings however many are added.
  json paths = json::array();
  for (const auto& p : files.paths) paths.push_back(p.string());
  const std::string id = offered_id(h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", paths}}));
  // The host may have written everything into the socket before the cut, so
  // only the device is sure to see the break.
  h->wait_transfer(id, "Completed");
  EXPECT_EQ(receiver.finish(), 0) << receiver.proc().stderr_text();
  // The device's output alone is checked for the interruption, and only after finish has read it
  // to the end.
  expect_resumed(receiver.all(), files.cut);
  files.expect_copied_to(out);
}

}  // namespace
}  // namespace tavo::test
