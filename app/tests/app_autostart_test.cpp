// The autostart entry as the desktop session uses it: written for a copy of
// tavo under a path with spaces and quotes, launched by GLib's own
// desktop-entry launcher (`gio launch`), it starts Tavo hidden. Runs on a
// private X display and session bus, in a network namespace of its own.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/autostart.hpp"
#include "temp_dir.hpp"

namespace tavo::app {
namespace {

using namespace std::chrono_literals;
using platform::autostart_enabled;
using platform::EnvLookup;
using platform::process_env;
using platform::autostart_entry_path;
using platform::set_autostart;
using platform::set_autostart_for;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  pclose(p);
  return out;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(AutostartEntry, StartsTavoHiddenFromAPathWithSpaces) {
  test::TempDir dir;
  const auto folder = dir / "My Apps \"2\"";
  std::filesystem::create_directories(folder);
  const auto program = folder / "tavo app";
  std::filesystem::copy_file(TAVO_APP_BINARY, program);

  const EnvLookup env = process_env();
  ASSERT_TRUE(set_autostart_for(true, program, env));
  ASSERT_TRUE(autostart_enabled(env));
  const auto entry = *autostart_entry_path(env);

  const auto pair_file = dir / "pair-uri";
  setenv("TAVO_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("TAVO_NO_MDNS", "", 1);
  setenv("TAVO_PAIR_URI_FILE", pair_file.c_str(), 1);
  const pid_t launcher = fork();
  if (launcher == 0) {
    execlp("gio", "gio", "launch", entry.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(launcher, 0);
  int status = 0;
  waitpid(launcher, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Started: it wrote its pairing URI. Hidden: no window shows.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(pair_file); }));
  const std::string pids = run_output("pgrep -f -- '/tavo app --background$'");
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(run_output("xdotool search --onlyvisible --name '^Tavo$'"), "");
  kill(std::stoi(pids), SIGTERM);
  EXPECT_TRUE(wait_for([&] { return run_output("pgrep -f -- '/tavo app --background$'").empty(); }));

  ASSERT_TRUE(set_autostart(false, env));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart_enabled(env));
}

}  // namespace
}  // namespace tavo::app
