// The data directory as the tools use it: one process per directory.
// tavo-host and tavo-peer run as real programs.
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

  static std::string already_running(const fs::path& dir) {
    return "Tavo is already running with the data folder " + dir.string() + "\n";
  }

  TempDir tmp_;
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

}  // namespace
}  // namespace tavo::test
