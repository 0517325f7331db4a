// The data directory as the tools use it: one process per directory, and a
// host whose disk stops taking writes while devices pair with it. tavo-host
// and tavo-peer run as real programs; the broken disk is a real tmpfs in a
// mount namespace of the host's own.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "process_child.hpp"
#include "temp_dir.hpp"

namespace tavo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto kLine = 10s;  // generous: the tools may run under a sanitizer

class DataDirTest : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (tmp_ / "config").string()},
            {"HOME", (tmp_ / "home").string()},
            {"TAVO_DEBUG_LOG", std::nullopt}};
  }

  std::unique_ptr<ChildProcess> spawn(std::vector<std::string> argv, const std::string& log) {
    return std::make_unique<ChildProcess>(std::move(argv), env(), tmp_ / (log + ".stderr"));
  }

  // Runs a helper command (nsenter, mount) to its end.
  int run(std::vector<std::string> argv) {
    auto p = spawn(std::move(argv), "helper" + std::to_string(helpers_++));
    p->close_stdin();
    return p->wait(kLine).value_or(-1);
  }

  // Writes a command and returns its reply; the event lines before it go to `events`.
  static json command(ChildProcess& host, const json& cmd, std::vector<json>* events = nullptr) {
    EXPECT_TRUE(host.write_line(cmd.dump()));
    for (;;) {
      auto line = host.read_json(kLine);
      if (!line) return json();
      if (line->contains("reply")) return *line;
      if (events != nullptr) events->push_back(*line);
    }
  }

  static std::string already_running(const fs::path& dir) {
    return "Tavo is already running with the data folder " + dir.string() + "\n";
  }

  TempDir tmp_;
  int helpers_ = 0;
};

// Several hosts started at once on an empty directory: one runs, the others
// stop at once and say why, and a device on the same directory is turned
// away too. The winner made one identity, which loads again afterwards.
TEST_F(DataDirTest, OneProcessPerDataDirectory) {
  const fs::path dir = tmp_ / "shared";
  constexpr int kHosts = 4;
  std::vector<std::unique_ptr<ChildProcess>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(spawn({TAVO_HOST_BIN, "--data-dir", dir.string()}, "host" + std::to_string(i)));
  }
  ChildProcess* winner = nullptr;
  std::string device_id;
  for (auto& h : hosts) {
    auto line = h->read_line(kLine);
    if (!line) {
      EXPECT_EQ(h->wait(kLine), 1);
      EXPECT_EQ(h->stderr_text(), already_running(dir));
      continue;
    }
    EXPECT_EQ(winner, nullptr) << "two hosts run on one data directory";
    winner = h.get();
    const json listening = json::parse(*line);
    EXPECT_EQ(listening["event"], "listening");
    device_id = listening.value("device_id", "");
  }
  ASSERT_NE(winner, nullptr);
  EXPECT_TRUE(std::regex_match(device_id, std::regex("[0-9a-f]{64}")));

  auto device = spawn({TAVO_PEER_BIN, "--data-dir", dir.string(), "id"}, "device");
  EXPECT_EQ(device->wait(kLine), 1);
  EXPECT_EQ(device->stderr_text(), already_running(dir));

  winner->close_stdin();
  ASSERT_EQ(winner->wait(kLine), 0) << winner->stderr_text();
  auto again = spawn({TAVO_HOST_BIN, "--data-dir", dir.string()}, "again");
  auto listening = again->read_json(kLine);
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["device_id"], device_id);
}

// Devices started at once on one empty directory: whichever ran, they agree
// on one identity, and every one that did not run said why.
TEST_F(DataDirTest, SimultaneousFirstStartsOfADeviceMakeOneIdentity) {
  const fs::path dir = tmp_ / "device";
  constexpr int kDevices = 4;
  std::vector<std::unique_ptr<ChildProcess>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(spawn({TAVO_PEER_BIN, "--data-dir", dir.string(), "id"}, "device" + std::to_string(i)));
  }
  std::set<std::string> ids;
  for (auto& d : devices) {
    d->close_stdin();
    auto line = d->read_line(kLine);
    const auto status = d->wait(kLine);
    if (status == 0) {
      ASSERT_TRUE(line);
      ids.insert(json::parse(*line).value("device_id", ""));
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(d->stderr_text(), already_running(dir));
    }
  }
  ASSERT_EQ(ids.size(), 1u);
  auto later = spawn({TAVO_PEER_BIN, "--data-dir", dir.string(), "id"}, "later");
  later->close_stdin();
  auto line = later->read_line(kLine);
  ASSERT_EQ(later->wait(kLine), 0) << later->stderr_text();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line).value("device_id", ""), *ids.begin());
}

// The host's data directory stops taking writes after it started: a device
// that pairs is refused instead of being told it is paired, the host says
// why on stderr (stdout stays the controller's), and once the disk is fixed
// the next pairing is saved.
TEST_F(DataDirTest, PairingWhileTheDiskTakesNoWrites) {
  struct Case {
    std::string what;
    std::vector<std::string> (*breaks)(const std::string& dir);
    std::vector<std::string> (*fixes)(const std::string& dir);
    const char* reason;
  };
  const Case cases[] = {
      {"disk full", [](const std::string& dir) -> std::vector<std::string> {
         return {"/bin/sh", "-c", "cat /dev/zero > \"$0/fill\"; test -s \"$0/fill\"", dir};
       },
       [](const std::string& dir) -> std::vector<std::string> { return {"/bin/rm", dir + "/fill"}; },
       "No space left on device"},
      {"read-only", [](const std::string& dir) -> std::vector<std::string> {
         return {"/bin/mount", "-o", "remount,ro", dir};
       },
       [](const std::string& dir) -> std::vector<std::string> { return {"/bin/mount", "-o", "remount,rw", dir}; },
       "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp_ / ("host, " + c.what);
    fs::create_directories(dir);
    // The host's own mount namespace with a small tmpfs as its data
    // directory; `exec` keeps the child's pid the host's.
    auto host = spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                       "mount -t tmpfs -o size=256k,mode=0700 tavo-test \"$0\" && exec \"$@\"", dir.string(),
                       TAVO_HOST_BIN, "--data-dir", dir.string()},
                      "host, " + c.what);
    auto listening = host->read_json(kLine);
    ASSERT_TRUE(listening) << host->stderr_text();
    const std::string port = std::to_string((*listening)["port"].get<int>());
    const std::string ns = std::to_string(host->pid());
    auto in_host_ns = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"/usr/bin/nsenter", "-t", ns, "-m", "--"});
      return run(std::move(argv));
    };
    ASSERT_EQ(in_host_ns(c.breaks(dir.string())), 0);

    auto pair = [&](const std::string& device) {
      const json reply = command(*host, {{"cmd", "pair"}});
      auto peer = spawn({TAVO_PEER_BIN, "--data-dir", (tmp_ / device).string(), "--name", device, "pair", "--port",
                         port, "--code", reply.value("code", "")},
                        device);
      peer->close_stdin();
      const auto status = peer->wait(kLine);
      EXPECT_TRUE(status) << "tavo-peer did not end";
      return std::make_pair(status.value_or(-1), peer->stderr_text());
    };
    {
      const auto [status, stderr_text] = pair("refused, " + c.what);
      EXPECT_EQ(status, 1);
      EXPECT_EQ(stderr_text, "tavo-peer: refused: internal_error: the pairing could not be saved\n");
      const std::string problem = std::string("Couldn't save the paired devices: ") + c.reason + "\n";
      const auto deadline = std::chrono::steady_clock::now() + kLine;
      while (host->stderr_text() != problem && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(host->stderr_text(), problem);
      std::vector<json> events;
      EXPECT_EQ(command(*host, {{"cmd", "trusted"}}, &events), (json{{"reply", "trusted"}, {"peers", json::array()}}));
      for (const json& e : events) EXPECT_NE(e.value("event", ""), "paired") << e.dump();
    }

    ASSERT_EQ(in_host_ns(c.fixes(dir.string())), 0);
    {
      const std::string device = "paired, " + c.what;
      const auto [status, stderr_text] = pair(device);
      EXPECT_EQ(status, 0) << stderr_text;
      std::vector<json> events;
      const json trusted = command(*host, {{"cmd", "trusted"}}, &events);
      ASSERT_EQ(trusted["peers"].size(), 1u) << trusted.dump();
      EXPECT_EQ(trusted["peers"][0]["name"], device);
      // What the host wrote, read through its own view of the file system.
      const fs::path saved = fs::path("/proc") / ns / "root" / fs::relative(dir, "/") / "trusted.json";
      std::ifstream in(saved);
      const json on_disk = json::parse(in, nullptr, false);
      ASSERT_TRUE(on_disk.is_array()) << saved;
      ASSERT_EQ(on_disk.size(), 1u);
      EXPECT_EQ(on_disk[0]["id"], trusted["peers"][0]["id"]);
    }
    host->close_stdin();
    EXPECT_EQ(host->wait(kLine), 0) << host->stderr_text();
  }
}

}  // namespace
}  // namespace tavo::test
