// What the tests of tavo-host and tavo-peer as real programs share: JSON
// lines on their pipes, real TLS on 127.0.0.1, their files in temporary
// directories. ToolsTest starts either tool; ToolsFlowTest runs them
// together as the user does.
// The including test program is built with TAVO_HOST_BIN and TAVO_PEER_BIN
// (tools/CMakeLists.txt).
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "process_child.hpp"

namespace tavo::test {

using json = nlohmann::json;
inline constexpr auto kLine = 10s;  // generous: the tools may run under a sanitizer

inline const std::vector<std::string> kAllCapabilities = {"clipboard.text", "clipboard.image", "file.receive"};

inline bool is_device_id(const json& j) {
  return j.is_string() && std::regex_match(j.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

inline json wire_hello(const std::string& id, const std::string& name, const std::string& platform,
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

// ---------------------------------------------------------------- both tools together

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A tool's stdout as JSON lines: replies to commands and events, kept until
// a test asks for them, so the order in which they interleave does not matter.
class Lines {
 public:
  explicit Lines(std::unique_ptr<ChildProcess> proc) : proc_(std::move(proc)) {}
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
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
        if (pred(*it)) {
          json found = *it;
          unclaimed_.erase(it);
          return found;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = left.count() > 0 ? proc_->read_line(left) : std::nullopt;
      if (!line) {
        std::string seen;
        for (const json& j : unclaimed_) seen += "\n  " + j.dump();
        ADD_FAILURE() << "no such line; unclaimed:" << seen << "\nstderr: " << proc_->stderr_text();
        return json();
      }
      json j = json::parse(*line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << *line;
      all_.push_back(j);
      unclaimed_.push_back(std::move(j));
    }
  }

  json wait_event(const std::string& name) {
    return wait([name](const json& j) { return j.value("event", "") == name; });
  }
  // The transfer event of `id` (any id when empty) in `state`.
  json wait_transfer(const std::string& id, const std::string& state) {
    return wait([&](const json& j) {
      return j.value("event", "") == "transfer" && j["info"]["state"] == state &&
             (id.empty() || j["info"]["id"] == id);
    });
  }

  // Reads to the end of output and waits for the exit status.
  int finish() {
    while (auto line = proc_->read_line(60s)) {
      json j = json::parse(*line, nullptr, false);
      all_.push_back(j);
      unclaimed_.push_back(std::move(j));
    }
    return proc_->wait(kLine).value_or(-1);
  }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::vector<json> all_;
  std::deque<json> unclaimed_;
};

// The transfer id of an offer's reply.
inline std::string offered_id(const json& reply) {
  if (!reply.contains("transfer_id")) ADD_FAILURE() << "the offer was refused: " << reply.dump();
  return reply.value("transfer_id", "");
}

inline std::vector<json> events_named(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> out;
  for (const json& j : lines) {
    if (j.value("event", "") == name) out.push_back(j);
  }
  return out;
}

// The tools as the user runs them: tavo-host in one directory, any number of
// tavo-peer devices in others, paired through the tools themselves.
class ToolsFlowTest : public ToolsTest {
 protected:
  fs::path device_dir(const std::string& name) const { return tmp_ / "devices" / name; }

  std::unique_ptr<Lines> host(std::vector<std::string> extra = {}) {
    auto h = std::make_unique<Lines>(start_host(std::move(extra)));
    host_port_ = std::to_string(listening_["port"].get<std::uint16_t>());
    host_id_ = listening_["device_id"].get<std::string>();
    return h;
  }

  std::unique_ptr<ChildProcess> start_device(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {TAVO_PEER_BIN, "--data-dir", device_dir(name).string(), "--name", name};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, env(), tmp_ / (name + ".stderr"));
  }

  // Runs a tavo-peer command of device `name` to its end.
  std::pair<int, std::vector<json>> run_device(const std::string& name, std::vector<std::string> args) {
    Lines lines(start_device(name, std::move(args)));
    lines.proc().close_stdin();
    const int status = lines.finish();
    last_peer_stderr_ = lines.proc().stderr_text();
    return {status, lines.all()};
  }

  // The connected device `name` as the host reported it (the event is consumed).
  std::string connected_id(Lines& h, const std::string& name) {
    auto e = h.wait([&](const json& j) { return j.value("event", "") == "peer_connected" && j["hello"]["name"] == name; });
    return e["hello"].value("deviceId", "");
  }

  // Pairs device `name` with the host by the six-digit code; returns its id.
  std::string pair_by_code(Lines& h, const std::string& name) {
    const json reply = h.command({{"cmd", "pair"}});
    auto [status, lines] =
        run_device(name, {"pair", "--port", host_port_, "--code", reply.value("code", "")});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    auto paired = h.wait_event("paired");
    const std::string id = connected_id(h, name);
    h.wait([&](const json& j) { return j.value("event", "") == "peer_disconnected" && j["device_id"] == id; });
    EXPECT_EQ(paired["hello"].value("deviceId", ""), id);
    return id;
  }

  std::string host_port_;
  std::string host_id_;
};

}  // namespace tavo::test
