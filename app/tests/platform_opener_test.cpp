// Runs in a private session (scripts/test-session.sh). Every test puts a
// fake xdg-open first on PATH that records its arguments (and exits with
// the status the test asks for); suite Opener has no file manager on the
// bus, FileManager has platform_fake_file_manager.py, FailingFileManager
// the same answering with errors, SilentFileManager one that never answers.
#include "platform/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "temp_dir.hpp"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;

DesktopThread& desktop() {
  static DesktopThread thread;
  return thread;
}

// The failure texts, in the order they came.
struct Failures {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;  // guarded by mu

  std::function<void(std::string)> callback() {
    return [this](std::string text) {
      {
        std::lock_guard lock(mu);
        texts.push_back(std::move(text));
      }
      cv.notify_all();
    };
  }
  // The first `n` texts, waiting for them; fewer on time-out.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return texts.size() >= n; });
    return texts;
  }
};

// A fake xdg-open first on PATH. Each run leaves a file named by its
// process id holding its arguments, each ended by a NUL; it then exits with
// the status in `status` (0 without), or sleeps when its argument names a
// "slow" file, as xdg-open does while the application it started is open.
class FakeXdgOpen {
 public:
  FakeXdgOpen() {
    fs::create_directories(bin() / "");
    fs::create_directories(calls());
    fs::create_directories(descriptors());
    // The descriptors it was given, as ls sees them in a child of its own:
    // what the application xdg-open starts would get.
    const std::string script = "#!/bin/sh\n"
                               "dir='" + tmp_.path().string() + "'\n"
                               "/bin/ls -l /proc/self/fd > \"$dir/fds/$$\"\n"
                               "printf '%s\\0' \"$@\" > \"$dir/calls/$$.tmp\"\n"
                               "/bin/mv \"$dir/calls/$$.tmp\" \"$dir/calls/$$\"\n"
                               "case \"$1\" in *slow*) exec /bin/sleep 60 </dev/null >/dev/null 2>&1 ;; esac\n"
                               "if [ -f \"$dir/status\" ]; then read s < \"$dir/status\"; exit \"$s\"; fi\n"
                               "exit 0\n";
    test::write_file(bin() / "xdg-open", script);
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    // Before any Opener of the test exists: no thread reads PATH meanwhile.
    setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeXdgOpen() { setenv("PATH", old_path_.c_str(), 1); }

  void exit_with(int status) { test::write_file(tmp_.path() / "status", std::to_string(status)); }

  // Each run's arguments, by process id.
  std::map<pid_t, std::vector<std::string>> runs() const {
    std::map<pid_t, std::vector<std::string>> out;
    for (const auto& entry : fs::directory_iterator(calls())) {
      const std::string name = entry.path().filename().string();
      if (name.find('.') != std::string::npos) continue;
      std::vector<std::string> args;
      const std::string bytes = test::read_file(entry.path());
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find('\0', at);
        args.push_back(bytes.substr(at, end - at));
        at = end + 1;
      }
      out[std::stoi(name)] = args;
    }
    return out;
  }
  // The arguments of the first `n` runs (any order), waiting for them.
  std::vector<std::vector<std::string>> wait_for(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto r = runs();
      if (r.size() >= n || std::chrono::steady_clock::now() > deadline) {
        std::vector<std::vector<std::string>> out;
        for (auto& [pid, args] : r) out.push_back(args);
        std::sort(out.begin(), out.end());
        return out;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // The descriptor numbers run `pid` held when it started, without the
  // folder its listing read (its standard output went to the listing).
  std::vector<int> descriptors_of(pid_t pid) const {
    std::vector<int> out;
    const std::string listing = test::read_file(descriptors() / std::to_string(pid));
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      const std::string target = line.substr(arrow + 4);
      if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
      const std::size_t number = line.rfind(' ', arrow - 1);
      out.push_back(std::stoi(line.substr(number + 1, arrow - number - 1)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  const fs::path& dir() const { return tmp_.path(); }

 private:
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path descriptors() const { return tmp_.path() / "fds"; }
  fs::path calls() const { return tmp_.path() / "calls"; }

  test::TempDir tmp_;
  std::string old_path_;
};

using Args = std::vector<std::vector<std::string>>;

Args sorted(Args args) {
  std::sort(args.begin(), args.end());
  return args;
}

TEST(Opener, OpensFilesByAbsolutePathAndOnlyWebAndMailLinks) {
  FakeXdgOpen fake;
  test::TempDir files;
  const fs::path spaced = files.path() / "my report #2.pdf";
  const fs::path dashed = files.path() / "-n";
  test::write_file(spaced, "x");
  test::write_file(dashed, "x");
  // A relative name that starts with '-' must not reach xdg-open as an option.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(files.path());

  Failures failures;
  {
    auto opener = make_opener(desktop(), failures.callback());
    opener->open_file(spaced);
    opener->open_file("-n");
    opener->open_url("https://example.com/tavo#download");
    opener->open_url("MAILTO:hello@example.com");
    EXPECT_EQ(fake.wait_for(4), sorted({{dashed.string()},
                                        {"MAILTO:hello@example.com"},
                                        {"https://example.com/tavo#download"},
                                        {spaced.string()}}));
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(failures.wait_for(1, 0ms).empty());
}

// A viewer left open must not hold the PC's port or a device's connection
// after Tavo quits: the programs started get standard input, output and
// error, nothing else, even of descriptors someone left inheritable.
TEST(Opener, ProgramsGetOnlyTheStandardDescriptors) {
  FakeXdgOpen fake;  // first: it changes PATH before other threads run
  test::Pc pc;
  test::Phone phone;
  phone.pair_with(pc);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);

  test::TempDir files;
  const fs::path file = files.path() / "a.txt";
  test::write_file(file, "x");
  Failures failures;
  auto opener = make_opener(desktop(), failures.callback());
  opener->open_file(file);
  opener->open_url("https://example.com/");
  ASSERT_EQ(fake.wait_for(2).size(), 2u);
  for (const auto& [pid, args] : fake.runs()) {
    EXPECT_EQ(fake.descriptors_of(pid), (std::vector<int>{0, 1, 2})) << args[0];
  }
  ::close(inheritable);
}

TEST(Opener, RefusesOtherLinksAndMissingFilesWithoutRunningAnything) {
  FakeXdgOpen fake;
  test::TempDir files;
  Failures failures;
  auto opener = make_opener(desktop(), failures.callback());
  opener->open_url("http://example.com/");
  opener->open_url("file:///etc/passwd");
  opener->open_url("-https://example.com/");
  opener->open_file(files.path() / "gone.txt");
  opener->reveal(files.path() / "gone too.txt");
  EXPECT_EQ(failures.wait_for(5),
            (std::vector<std::string>{
                "Couldn't open http://example.com/: only web and e-mail links are opened",
                "Couldn't open file:///etc/passwd: only web and e-mail links are opened",
                "Couldn't open -https://example.com/: only web and e-mail links are opened",
                "Couldn't open gone.txt: it was moved or deleted",
                "Couldn't show gone too.txt in its folder: it was moved or deleted"}));
  EXPECT_TRUE(fake.runs().empty());
}

TEST(Opener, ANonZeroExitIsAFailureEvenWhileAnotherRunStaysOpen) {
  FakeXdgOpen fake;
  test::TempDir files;
  const fs::path slow = files.path() / "slow.mkv";
  const fs::path doc = files.path() / "caf\xe9.odt";  // not UTF-8: shown with U+FFFD
  test::write_file(slow, "x");
  test::write_file(doc, "x");
  Failures failures;
  auto opener = make_opener(desktop(), failures.callback());
  // The first run stays open like a player xdg-open waits for; the second's
  // status must not wait for it.
  opener->open_file(slow);
  ASSERT_EQ(fake.wait_for(1).size(), 1u);
  fake.exit_with(3);
  opener->open_file(doc);
  EXPECT_EQ(failures.wait_for(1),
            std::vector<std::string>{"Couldn't open caf\uFFFD.odt: no application is set up to open it"});

  // Destroying the Opener does not wait for the run that is still open.
  const auto before = std::chrono::steady_clock::now();
  opener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  for (const auto& [pid, args] : fake.runs()) {
    if (args == std::vector<std::string>{slow.string()}) kill(pid, SIGKILL);
  }
}

TEST(Opener, RevealWithoutAFileManagerOpensTheFolder) {
  FakeXdgOpen fake;
  test::TempDir files;
  const fs::path file = files.path() / "photo 1.jpg";
  test::write_file(file, "x");
  Failures failures;
  auto opener = make_opener(desktop(), failures.callback());
  opener->reveal(file);
  EXPECT_EQ(fake.wait_for(1), (Args{{files.path().string()}}));

  // And when the folder cannot be opened either, the user is told.
  fake.exit_with(4);
  opener->reveal(file);
  EXPECT_EQ(failures.wait_for(1),
            std::vector<std::string>{"Couldn't show photo 1.jpg in its folder: the application could not open it"});
}

TEST(NoXdgOpen, EveryFailureSaysItIsMissing) {
  test::TempDir empty;
  test::TempDir files;
  const fs::path file = files.path() / "a.txt";
  test::write_file(file, "x");
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  Failures failures;
  {
    auto opener = make_opener(desktop(), failures.callback());
    opener->open_file(file);
    EXPECT_EQ(failures.wait_for(1), std::vector<std::string>{"Couldn't open a.txt: xdg-open is not installed"});
    opener->open_url("https://example.com/");
    EXPECT_EQ(failures.wait_for(2).back(), "Couldn't open https://example.com/: xdg-open is not installed");
    opener->reveal(file);
    EXPECT_EQ(failures.wait_for(3).back(), "Couldn't show a.txt in its folder: xdg-open is not installed");
  }
  setenv("PATH", old_path.c_str(), 1);
}

// The calls the fake file manager recorded, one JSON line each.
std::vector<std::string> file_manager_calls(std::size_t n) {
  const fs::path log = fs::path(std::getenv("HOME")) / "file-manager.log";
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    const std::string text = test::read_file(log);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(FileManager, ShowsEachFileByItsEscapedUri) {
  FakeXdgOpen fake;
  test::TempDir files;
  struct Case {
    std::string name;
    std::string uri_name;
  };
  const std::vector<Case> cases = {
      {"plain.txt", "plain.txt"},
      {"a b#c%d.txt", "a%20b%23c%25d.txt"},
      {"caf\u00e9 \u65e5\u672c.txt", "caf%C3%A9%20%E6%97%A5%E6%9C%AC.txt"},
      {"\xff\xfe.bin", "%FF%FE.bin"},
  };
  Failures failures;
  auto opener = make_opener(desktop(), failures.callback());
  std::vector<std::string> want;
  for (const auto& c : cases) {
    test::write_file(files.path() / c.name, "x");
    opener->reveal(files.path() / c.name);
    want.push_back("{\"uris\": [\"file://" + files.path().string() + "/" + c.uri_name +
                   "\"], \"startup_id\": \"\"}");
    // One at a time, so the log keeps the order.
    ASSERT_EQ(file_manager_calls(want.size()).size(), want.size());
  }
  EXPECT_EQ(file_manager_calls(want.size()), want);
  // The file manager answered: no folder is opened besides. (A fallback
  // would follow its answer at once.)
  EXPECT_TRUE(desktop().call([] {}, kWait));
  EXPECT_TRUE(failures.wait_for(1, 500ms).empty());
  EXPECT_TRUE(fake.runs().empty());
}

TEST(FailingFileManager, OpensTheFolderInstead) {
  FakeXdgOpen fake;
  test::TempDir files;
  const fs::path file = files.path() / "x.txt";
  test::write_file(file, "x");
  Failures failures;
  auto opener = make_opener(desktop(), failures.callback());
  opener->reveal(file);
  EXPECT_EQ(fake.wait_for(1), (Args{{files.path().string()}}));
}

TEST(SilentFileManager, OpensTheFolderAfterTheTimeout) {
  FakeXdgOpen fake;
  test::TempDir files;
  const fs::path file = files.path() / "x.txt";
  test::write_file(file, "x");
  Failures failures;
  auto opener = make_opener(desktop(), failures.callback(), OpenerOptions{.reveal_timeout = 300ms});
  opener->reveal(file);
  EXPECT_EQ(fake.wait_for(1), (Args{{files.path().string()}}));

  // An Opener destroyed while its reveal waits opens nothing afterwards.
  auto second = make_opener(desktop(), failures.callback(), OpenerOptions{.reveal_timeout = 300ms});
  second->reveal(file);
  ASSERT_TRUE(desktop().call([] {}, kWait));
  second.reset();
  std::this_thread::sleep_for(600ms);  // past the time-out the reveal had
  EXPECT_EQ(fake.runs().size(), 1u);
}

}  // namespace
}  // namespace tavo::platform
