// Runs in a private session (scripts/test-session.sh): suite Chooser on a
// private X display, where the real GTK chooser is driven with xdotool as a
// person would (the location bar, Return, Escape, Ctrl+A), paths going in
// through the clipboard because typing races the entry's completion;
// NoDisplay without one.
#include "platform/file_dialogs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "temp_dir.hpp"

extern char** environ;

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;

// GTK runs on one thread per process, the one that runs GLib's default
// context: every test uses this one.
DesktopThread& desktop() {
  static DesktopThread thread(DesktopThreadOptions{.default_context = true});
  return thread;
}

pid_t spawn(const std::vector<std::string>& argv, int* out_fd = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (out_fd != nullptr) {
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd != nullptr) {
    close(fds[1]);
    *out_fd = fds[0];
  }
  EXPECT_EQ(err, 0) << argv[0];
  return err == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
  int fd = -1;
  const pid_t pid = spawn(argv, &fd);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  wait_exit(pid);
  return out;
}

void xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  run(args);
}

// The X window of the chooser titled `title`, waiting for it to be mapped;
// empty when none shows up.
std::string window_of(const std::string& title) {
  const std::string out = run({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible",
                               "--name", "^" + title + "$"});
  return out.substr(0, out.find('\n'));
}

bool window_gone(const std::string& title) {
  for (int i = 0; i < 100; ++i) {
    if (run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Holds `text` on the clipboard (for Ctrl+V) until destroyed.
class ClipboardText {
 public:
  ClipboardText(const fs::path& dir, const std::string& text) {
    const fs::path file = dir / "clipboard.txt";
    test::write_file(file, text);
    pid_ = spawn({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()});
    // xclip owns the selection once it is in its event loop.
    for (int i = 0; i < 100 && run({"xclip", "-selection", "clipboard", "-o"}) != text; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~ClipboardText() {
    kill(pid_, SIGTERM);
    wait_exit(pid_);
  }

 private:
  pid_t pid_;
};

// Types a path into the chooser's location bar and presses Return. Each
// key is given time to land: the bar opens and fills asynchronously.
void enter_location(const std::string& window, const fs::path& dir, const std::string& path) {
  ClipboardText clip(dir, path);
  xdo({"windowfocus", "--sync", window});
  xdo({"sleep", "0.5", "key", "ctrl+l", "sleep", "0.3", "key", "ctrl+v", "sleep", "0.5", "key", "Return"});
}

// One request's answer, as `done` delivers it.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<DialogResult> result;  // guarded by mu
  bool on_desktop = false;             // guarded by mu
  bool busy_when_done = true;          // guarded by mu
  int calls = 0;                       // guarded by mu

  std::function<void(DialogResult)> done(FileDialogs& dialogs) {
    return [this, &dialogs](DialogResult r) {
      {
        std::lock_guard lock(mu);
        result = std::move(r);
        on_desktop = desktop().on_thread();
        busy_when_done = dialogs.busy();
        ++calls;
      }
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return result.has_value(); });
  }
};

// Repeats `keys` until the chooser answers: a key pressed before the
// chooser is ready to take it is simply lost.
void press_until_answered(const std::string& window, Answer& answer, std::vector<std::string> keys) {
  for (int i = 0; i < 20 && !answer.wait(0ms); ++i) {
    xdo({"windowfocus", "--sync", window});
    std::vector<std::string> args{"key"};
    args.insert(args.end(), keys.begin(), keys.end());
    xdo(args);
    answer.wait(1s);
  }
}

TEST(Chooser, ChoosesTwoFilesWithTheirNamesAsTheFilesystemHasThem) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "pick";
  fs::create_directories(dir);
  const fs::path plain = dir / "two #%.txt";
  const fs::path latin1 = dir / "caf\xe9.bin";  // not UTF-8
  test::write_file(plain, "a");
  test::write_file(latin1, "b");

  auto dialogs = make_file_dialogs(desktop());
  Answer answer;
  dialogs->choose_files("Send files", answer.done(*dialogs));
  EXPECT_TRUE(dialogs->busy());
  const std::string window = window_of("Send files");
  ASSERT_FALSE(window.empty()) << "no chooser titled \"Send files\" appeared";
  EXPECT_TRUE(dialogs->busy());

  enter_location(window, tmp.path(), dir.string() + "/");
  // The location bar may keep the focus: a click on the first row gives it
  // to the list (GTK's chooser lays rows out from the top left), so that
  // Ctrl+A selects the files, not the bar's text. The chooser is given time
  // to show the new folder first.
  xdo({"sleep", "1.5", "mousemove", "--window", window, "400", "83", "click", "1", "sleep", "0.3"});
  press_until_answered(window, answer, {"ctrl+a", "Return"});
  ASSERT_TRUE(answer.wait());
  std::lock_guard lock(answer.mu);
  EXPECT_EQ(answer.result->error, "");
  std::vector<fs::path> got = answer.result->paths;
  std::sort(got.begin(), got.end());
  std::vector<fs::path> want{plain, latin1};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(answer.on_desktop);
  EXPECT_FALSE(answer.busy_when_done);
  EXPECT_FALSE(dialogs->busy());
  EXPECT_TRUE(window_gone("Send files"));
}

TEST(Chooser, CancelGivesNoPathsAndASecondRequestWhileOpenEndsAtOnce) {
  auto dialogs = make_file_dialogs(desktop());
  Answer first;
  dialogs->choose_files("Send files", first.done(*dialogs));
  const std::string window = window_of("Send files");
  ASSERT_FALSE(window.empty());

  // A second click while the chooser is open: answered empty, nothing stacked.
  Answer second;
  dialogs->choose_folder("Choose a folder", "/", second.done(*dialogs));
  ASSERT_TRUE(second.wait());
  {
    std::lock_guard lock(second.mu);
    EXPECT_TRUE(second.result->paths.empty());
    EXPECT_EQ(second.result->error, "");
    EXPECT_TRUE(second.on_desktop);
  }
  EXPECT_TRUE(dialogs->busy());
  EXPECT_TRUE(run({"xdotool", "search", "--onlyvisible", "--name", "^Choose a folder$"}).empty());
  EXPECT_FALSE(first.wait(0ms));

  press_until_answered(window, first, {"Escape"});
  ASSERT_TRUE(first.wait());
  std::lock_guard lock(first.mu);
  EXPECT_TRUE(first.result->paths.empty());
  EXPECT_EQ(first.result->error, "");
  EXPECT_EQ(first.calls, 1);
  EXPECT_FALSE(dialogs->busy());
}

TEST(Chooser, FolderChooserOpensInItsStartFolderOrTheNearestAndGivesTheFolder) {
  test::TempDir tmp;
  const fs::path start = tmp.path() / "start here";
  const fs::path other = tmp.path() / "other #1";
  fs::create_directories(start);
  fs::create_directories(other);
  auto dialogs = make_file_dialogs(desktop());

  // Return at once picks the folder the chooser shows: the start folder.
  Answer picked_start;
  dialogs->choose_folder("Choose a folder", start, picked_start.done(*dialogs));
  std::string window = window_of("Choose a folder");
  ASSERT_FALSE(window.empty());
  press_until_answered(window, picked_start, {"Return"});
  ASSERT_TRUE(picked_start.wait());
  {
    std::lock_guard lock(picked_start.mu);
    EXPECT_EQ(picked_start.result->paths, std::vector<fs::path>{start});
  }
  ASSERT_TRUE(window_gone("Choose a folder"));

  // Where the start folder is gone, the chooser shows its parent.
  fs::remove(start);
  Answer picked_parent;
  dialogs->choose_folder("Choose a folder", start, picked_parent.done(*dialogs));
  window = window_of("Choose a folder");
  ASSERT_FALSE(window.empty());
  press_until_answered(window, picked_parent, {"Return"});
  ASSERT_TRUE(picked_parent.wait());
  {
    std::lock_guard lock(picked_parent.mu);
    EXPECT_EQ(picked_parent.result->paths, std::vector<fs::path>{tmp.path()});
  }
  ASSERT_TRUE(window_gone("Choose a folder"));

  // A folder typed into the location bar.
  Answer picked_other;
  dialogs->choose_folder("Choose a folder", tmp.path(), picked_other.done(*dialogs));
  window = window_of("Choose a folder");
  ASSERT_FALSE(window.empty());
  enter_location(window, tmp.path(), other.string());
  ASSERT_TRUE(picked_other.wait());
  std::lock_guard lock(picked_other.mu);
  EXPECT_EQ(picked_other.result->paths, std::vector<fs::path>{other});
  EXPECT_EQ(picked_other.result->error, "");
}

TEST(Chooser, DestroyingTheDialogsClosesAnOpenChooserWithoutAnswering) {
  auto dialogs = make_file_dialogs(desktop());
  Answer answer;
  dialogs->choose_files("Send files", answer.done(*dialogs));
  ASSERT_FALSE(window_of("Send files").empty());
  dialogs.reset();
  EXPECT_TRUE(window_gone("Send files"));
  // Whatever was queued on the desktop thread has run by now.
  ASSERT_TRUE(desktop().call([] {}, kWait));
  EXPECT_FALSE(answer.wait(0ms));
}

TEST(NoDisplay, TheErrorSaysSo) {
  auto dialogs = make_file_dialogs(desktop());
  Answer answer;
  dialogs->choose_files("Send files", answer.done(*dialogs));
  ASSERT_TRUE(answer.wait());
  std::lock_guard lock(answer.mu);
  EXPECT_EQ(answer.result->error, "there is no display to show the chooser on");
  EXPECT_TRUE(answer.result->paths.empty());
  EXPECT_FALSE(dialogs->busy());
}

TEST(NoDisplay, ADesktopThreadWithoutGtkIsRefused) {
  DesktopThread plain;
  auto dialogs = make_file_dialogs(plain);
  Answer answer;
  dialogs->choose_folder("Choose a folder", "/", answer.done(*dialogs));
  ASSERT_TRUE(answer.wait());
  std::lock_guard lock(answer.mu);
  EXPECT_EQ(answer.result->error, "file choosers need the desktop thread that runs GTK");
}

}  // namespace
}  // namespace tavo::platform
