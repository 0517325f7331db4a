// tavo-host as a real program: its commands and events on its pipes, its
// sessions with a device over real TLS on 127.0.0.1, and how it ends.
#include <signal.h>

#include <fstream>

#include "tools_fixture.hpp"

namespace tavo::test {
namespace {

// The host's lines are read strictly in order, and expect_host_event takes exactly one line. An
// extra or misplaced event therefore fails the next check instead of being skipped.
TEST_F(ToolsTest, HostReportsSessionsOfATrustedDevice) {
  Phone phone("Phone");
  std::filesystem::create_directories(host_dir());
  // Written before the host starts, so the phone needs no pairing. The fixed time comes back as
  // paired_at in the "trusted" reply, which is compared whole.
  write_file(host_dir() / "trusted.json", format_trusted_json({TrustedPeer{phone.id(), "Phone", "android", 1700000000}}));

  auto host = start_host({"--name", "Test Host"});
  EXPECT_EQ(listening_["event"], "listening");
  EXPECT_EQ(listening_["name"], "Test Host");
  ASSERT_TRUE(is_device_id(listening_["device_id"])) << listening_.dump();
  // The test passes no port, so this line is the only place to learn it.
  const auto port = listening_["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);

  // The port is the one it listens on, and its certificate is the id it printed.
  ASSERT_TRUE(phone.connect(port));
  ASSERT_TRUE(phone.send(phone.hello()));
  auto pc_hello = phone.expect<Hello>(kLine);
  ASSERT_TRUE(pc_hello);
  EXPECT_EQ(*pc_hello, (Hello{listening_["device_id"].get<std::string>(), "Test Host", "linux", "1.0.1",
                              ProtocolRange{1, 1}, kAllCapabilities}));
  // The host prints the hello with its wire names (deviceId, appVersion), so it is compared with
  // wire_hello and not with the Hello struct.
  json connected = expect_host_event(*host, "peer_connected");
  EXPECT_EQ(connected["hello"], wire_hello(phone.id(), "Phone", "android", kAllCapabilities));

  const ClipboardBody clip{"e-1", "o-1", 3, "text/plain", "utf8", "hello there", std::string(64, '0')};
  ASSERT_TRUE(phone.send(clip));
  json clipboard = expect_host_event(*host, "clipboard");
  EXPECT_EQ(clipboard["from"], phone.id());
  // Compared whole: a field dropped, added or renamed fails here, and seq must stay the number 3,
  // not a string.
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
  // The outer braces after "peers" make an array and the next ones its single object, so this
  // expects a list of one peer.
  EXPECT_EQ(*trusted, (json{{"reply", "trusted"},
                            {"peers", {{{"id", phone.id()}, {"name", "Phone"}, {"platform", "android"},
                                        {"paired_at", 1700000000}}}}}));

  phone.close();
  EXPECT_EQ(expect_host_event(*host, "peer_disconnected")["device_id"], phone.id());

  // Unpairing from the host: the phone is told and closed; the host prints
  // only its reply, no event.
  ASSERT_TRUE(phone.connect(port));
  // Closing the connection did not end the trust: the same phone gets a second session without
  // pairing.
  ASSERT_TRUE(phone.send(phone.hello()));
  ASSERT_TRUE(phone.expect<Hello>(kLine));
  // The result is not needed, but the line must be taken off the pipe, or it would be read as the
  // reply to unpair.
  expect_host_event(*host, "peer_connected");
  ASSERT_TRUE(host->write_line(json{{"cmd", "unpair"}, {"device_id", phone.id()}}.dump()));
  auto reply = host->read_json(kLine);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (json{{"reply", "unpair"}}));
  // The phone must get the Unpair message before the connection closes, so that it can tell being
  // unpaired from a lost connection.
  EXPECT_TRUE(phone.expect<Unpair>(kLine));
  EXPECT_TRUE(phone.wait_closed(kLine));
  // This also checks that no event followed the unpair: a peer_disconnected line printed before
  // this reply would be read in its place and fail the comparison.
  ASSERT_TRUE(host->write_line(R"({"cmd":"trusted"})"));
  auto after = host->read_json(kLine);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (json{{"reply", "trusted"}, {"peers", json::array()}}));

  host->close_stdin();
  // wait() gives an optional, and an empty one is not equal to 0, so a host that doesn't end in
  // time fails here as well.
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
}

// The descriptors of process `pid` that a program it starts would inherit
// (no close-on-exec), each as "N -> target".
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  constexpr unsigned kCloseOnExec = 02000000;  // O_CLOEXEC in fdinfo's octal "flags:"
  std::vector<std::string> out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // With an error code, a directory that can't be opened gives no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fdinfo", ec)) {
    std::ifstream info(entry.path());
    // An fdinfo file has one "key: value" per line. The loop reads a key and skips the rest of its
    // line until it meets "flags:", which leaves the octal value as the next word.
    std::string key;
    std::string flags;
    while (info >> key && key != "flags:") info.ignore(1 << 20, '\n');
    if (!(info >> flags)) continue;  // closed meanwhile
    // For example, flags 02100002 contain 02000000, so that descriptor is skipped; 0100002 do not,
    // so it is listed.
    if ((std::stoul(flags, nullptr, 8) & kCloseOnExec) != 0) continue;
    const std::string fd = entry.path().filename().string();
    std::error_code link_ec;
    // If the link can't be read the target is empty, but the descriptor is still listed by its
    // number.
    out.push_back(fd + " -> " + std::filesystem::read_symlink(proc / "fd" / fd, link_ec).string());
  }
  return out;
}

// A program started beside tavo-host inherits none of its descriptors: not
// the listening socket, not a device's connection, not its own files.
TEST_F(ToolsTest, HostDescriptorsAreCloseOnExec) {
  Phone phone("Phone");
  std::filesystem::create_directories(host_dir());
  write_file(host_dir() / "trusted.json", format_trusted_json({TrustedPeer{phone.id(), "Phone", "android", 1700000000}}));
  auto host = start_host();
  ASSERT_TRUE(phone.connect(listening_["port"].get<std::uint16_t>()));
  ASSERT_TRUE(phone.send(phone.hello()));
  ASSERT_TRUE(phone.expect<Hello>(kLine));
  // Wait for the session before listing, so that the phone's connection is among the descriptors
  // examined.
  expect_host_event(*host, "peer_connected");

  const auto inherited = inheritable_descriptors(host->pid());
  // 0-2 are the pipes and file the test gave it: those it is meant to keep.
  std::vector<std::string> unexpected;
  for (const auto& d : inherited) {
    // The space after the digit matters: "1 " matches "1 -> ..." but not "10 -> ...".
    if (!d.starts_with("0 ") && !d.starts_with("1 ") && !d.starts_with("2 ")) unexpected.push_back(d);
  }
  // Comparing with an empty list, not just a size, makes a failure print each descriptor and its
  // target.
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  host->close_stdin();
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
}

TEST_F(ToolsTest, HostAnswersBadCommandsAndKeepsRunning) {
  auto host = start_host();
  // No --name was given, so this is the default name.
  EXPECT_EQ(listening_["name"], "Tavo Host");
  struct Case {
    std::string line;
    std::string message;
  };
  // All cases go to the same process, so each one also shows that the host outlived those before
  // it. The ttl_ms limit of 86400000 is 24 hours, and 0 lies just below the range.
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
    // Stop here if nothing came, because the next line dereferences the reply.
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
    // The optional is compared directly: a missing reply is unequal to any expected value, so it
    // needs no check of its own.
    EXPECT_EQ(host->read_json(kLine), expected) << command.dump();
  }
  // After all of this the host still answers, and no command has added a trusted peer.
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
  // The host must have handled the clipboard before it is stopped; otherwise the absence of its
  // text from the trace would prove nothing.
  expect_host_event(*host, "clipboard");

  host->signal(SIGTERM);  // with a session still open
  EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
  // Read only after the host has ended, so that the trace is complete.
  const std::string trace = host->stderr_text();
  EXPECT_NE(trace.find("EVENT {\"event\":\"listening\""), std::string::npos) << trace;
  // This shows that the clipboard event was traced at all, which gives the next check its meaning.
  EXPECT_NE(trace.find("EVENT {\"event\":\"clipboard\""), std::string::npos) << trace;
  // Only the start of the text is searched for, so a shortened copy such as "hunter2-se" would be
  // found too.
  EXPECT_EQ(trace.find("hunter2"), std::string::npos) << trace;
}

}  // namespace
}  // namespace tavo::test
