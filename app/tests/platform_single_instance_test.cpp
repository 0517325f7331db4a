// The single-instance guard on real files and sockets in a temporary folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"
#include "temp_dir.hpp"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

// The getter owns its copy of the map, so it stays valid after the caller's temporary is gone, and
// the real environment of the test run cannot leak in. A name that is not in the map reads as
// unset (nullopt), which differs from a variable set to an empty string.
EnvGetter env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Collects the tokens of show requests.
struct Requests {
  // Guards tokens: the callback appends under it and wait_for_count tests the size under it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tokens;

  // The returned function holds a bare pointer to this object, so the Requests must outlive
  // whatever calls it. The tests declare it before the listener, which is therefore destroyed
  // first.
  std::function<void(std::string)> callback() {
    return [this](std::string t) {
      std::lock_guard lock(mu);
      tokens.push_back(std::move(t));
      cv.notify_all();
    };
  }
  // The size is tested before the first wait, so tokens that arrived before this call count too.
  // It is satisfied by n or more; tests that must rule out extra requests compare the whole vector
  // afterwards. Returns false on time-out.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return tokens.size() >= n; });
  }
};

TEST(InstancePaths, RuntimeFolderOrAPrivateFolderInTheDataFolder) {
  test::TempDir dir;
  const auto data = dir.path() / "home" / "share" / "Tavo";
  auto in_runtime = instance_paths(env_of({{"XDG_RUNTIME_DIR", dir.path().string()}}), data);
  // With a runtime folder the data folder must not even be created, which the last check of this
  // part proves.
  ASSERT_TRUE(in_runtime);
  EXPECT_EQ(in_runtime->lock, dir.path() / "com.velk.tavo.lock");
  EXPECT_EQ(in_runtime->socket, dir.path() / "com.velk.tavo.show");
  EXPECT_EQ(in_runtime->hand_over_problem, "");
  EXPECT_FALSE(std::filesystem::exists(data));

  // Without a runtime folder: inside the data folder, made with its parents
  // and none of them open to others, whatever the umask. A folder another
  // user made first in the temporary folder plays no part.
  const std::string temp_name = "com.velk.tavo-" + std::to_string(getuid());
  // A decoy under the user's own id, handed to user 65534. Giving a folder away needs privileges,
  // so without them the test stops at the chown.
  ASSERT_EQ(mkdir((dir.path() / temp_name).c_str(), 0700), 0);
  ASSERT_EQ(chown((dir.path() / temp_name).c_str(), 65534, 65534), 0);
  // With a umask of 0 nothing is masked out of the modes asked for, so the 0700 found below must
  // come from instance_paths itself. The umask belongs to the whole process and is put back before
  // an assertion can leave the test.
  const mode_t old_umask = umask(0);
  auto in_data = instance_paths(env_of({{"TMPDIR", dir.path().string()}}), data);
  umask(old_umask);
  ASSERT_TRUE(in_data) << in_data.error();
  EXPECT_EQ(in_data->lock, data / "run" / "com.velk.tavo.lock");
  EXPECT_EQ(in_data->socket, data / "run" / "com.velk.tavo.show");
  // Each level that had to be made is looked at, not just the last. lstat reports on the entry
  // itself rather than on a link's target, and the 0777 mask drops the file type bits.
  for (const auto& folder : {dir.path() / "home", dir.path() / "home" / "share", data, data / "run"}) {
    struct stat st{};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// Each case plants something at "run" in a fresh data folder before the call, so instance_paths
// meets an existing entry and must refuse it instead of using or replacing it.
TEST(InstancePaths, RefusesAFolderThatIsNotThisUsersOwn) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
    // Compared with the end of the message only, so the text ahead of it is left open.
    const char* error_end;
  };
  const std::vector<Case> cases = {
      {"a symlink", [](const auto& p) { std::filesystem::create_directory_symlink("/", p); }, "is not a folder"},
      {"a file", [](const auto& p) { test::write_file(p, "x"); }, "is not a folder"},
      {"another user's", [](const auto& p) { mkdir(p.c_str(), 0700), (void)!chown(p.c_str(), 65534, 65534); },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir data;
    c.plant(data.path() / "run");
    auto paths = instance_paths(env_of({}), data.path());
    ASSERT_FALSE(paths);
    EXPECT_TRUE(paths.error().ends_with(c.error_end)) << paths.error();
  }
  // Ours but open to others: made private.
  test::TempDir data;
  ASSERT_EQ(mkdir((data.path() / "run").c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, so a separate chmod is needed to get exactly 0777.
  ASSERT_EQ(chmod((data.path() / "run").c_str(), 0777), 0);
  ASSERT_TRUE(instance_paths(env_of({}), data.path()));
  struct stat st{};
  ASSERT_EQ(lstat((data.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A socket path longer than a socket address holds: the lock still guards,
// the hand-over is off and says why; nothing waits on a socket.
TEST(InstancePaths, ASocketPathTooLongForAnAddressTurnsTheHandOverOff) {
  test::TempDir dir;
  // This one name of 120 bytes already exceeds the 107 that fit, however short the temporary
  // folder's path is, yet it is a valid folder name, so the folders and the lock file can still be
  // made.
  const auto data = dir.path() / std::string(120, 'd');
  auto paths = instance_paths(env_of({}), data);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->hand_over_problem, "the path " + paths->socket.string() +
                                          " is too long for a Unix socket (107 bytes at most)");
  LockOutcome first = take_instance_lock(*paths);
  ASSERT_TRUE(first.lock);
  // `first` still holds the lock here, so this attempt must lose.
  EXPECT_FALSE(take_instance_lock(*paths).first());
  auto listener = ShowListener::start(*paths, [](std::string) {});
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), paths->hand_over_problem);
  const auto before = std::chrono::steady_clock::now();
  // Allowed to try for 5 s but required to return within 1 s: the known problem must end the call
  // before any retrying.
  EXPECT_FALSE(hand_over_show(*paths, "", {.connect_for = 5s}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// XDG_ACTIVATION_TOKEN wins when both variables are set. A value with a line break or of 600
// characters is dropped whole and yields an empty token, not a shortened one.
TEST(ActivationToken, TakesTheLaunchersTokenWhenItIsSane) {
  EXPECT_EQ(activation_token(env_of({{"XDG_ACTIVATION_TOKEN", "wl-1"}, {"DESKTOP_STARTUP_ID", "x-2"}})), "wl-1");
  EXPECT_EQ(activation_token(env_of({{"DESKTOP_STARTUP_ID", "x-2_TIME123"}})), "x-2_TIME123");
  EXPECT_EQ(activation_token(env_of({{"DESKTOP_STARTUP_ID", "two\nlines"}})), "");
  EXPECT_EQ(activation_token(env_of({{"DESKTOP_STARTUP_ID", std::string(600, 'a')}})), "");
  EXPECT_EQ(activation_token(env_of({})), "");
}

TEST(InstanceLock, OneHolderAtATimeAndNoneAfterItDies) {
  test::TempDir dir;
  const InstancePaths paths{dir / "lock", dir / "show", {}};
  // A lock file left behind by a killed instance holds nothing.
  test::write_file(paths.lock, "");
  {
    LockOutcome first = take_instance_lock(paths);
    ASSERT_TRUE(first.lock.has_value()) << first.problem;
    // Asked from the same process on purpose: a lock owned by the process, such as a POSIX fcntl
    // record lock, would be granted again. The empty problem tells "someone else holds it" from
    // "locking failed".
    LockOutcome second = take_instance_lock(paths);
    EXPECT_FALSE(second.first());
    EXPECT_TRUE(second.problem.empty());
  }
  // The block above ended and destroyed its holder. This outcome is a temporary, so the lock is
  // free again before the fork.
  EXPECT_TRUE(take_instance_lock(paths).lock.has_value());

  // A holder that is killed lets go.
  const pid_t child = fork();
  // The child leaves only through _exit or the kill, so it never runs the parent's destructors,
  // which would include that of the temporary folder.
  if (child == 0) {
    LockOutcome held = take_instance_lock(paths);
    if (!held.lock) _exit(2);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  bool seen_held = false;
  for (int i = 0; i < 200 && !seen_held; ++i) {
    seen_held = !take_instance_lock(paths).first();
    if (!seen_held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen_held);
  kill(child, SIGKILL);
  // kill only sends the signal. Once waitpid returns, the child is gone and its descriptors are
  // closed, so the check below cannot run too early.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(take_instance_lock(paths).lock.has_value());
}

// The third outcome besides holding the lock and losing it: no lock, a problem text, and first()
// still true, so the launch goes on unguarded.
TEST(InstanceLock, ASymlinkOrForeignFileIsNotFollowedButDoesNotStopTheApp) {
  test::TempDir dir;
  const InstancePaths link_paths{dir / "lock", dir / "show", {}};
  test::write_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", link_paths.lock);
  LockOutcome via_link = take_instance_lock(link_paths);
  EXPECT_FALSE(via_link.lock.has_value());
  EXPECT_TRUE(via_link.first());
  EXPECT_NE(via_link.problem.find("cannot open"), std::string::npos) << via_link.problem;
  // The link's target keeps its content, so it was neither emptied nor written through the link.
  EXPECT_EQ(test::read_file(dir / "target"), "keep");

  const InstancePaths foreign{dir / "foreign", dir / "show", {}};
  test::write_file(foreign.lock, "");
  ASSERT_EQ(chown(foreign.lock.c_str(), 65534, 65534), 0);
  LockOutcome other = take_instance_lock(foreign);
  EXPECT_TRUE(other.first());
  EXPECT_NE(other.problem.find("is not a file of this user"), std::string::npos) << other.problem;
}

TEST(ShowSocket, EveryLaunchIsHeardWithItsToken) {
  test::TempDir dir;
  const InstancePaths paths{dir / "lock", dir / "show", {}};
  // Left by a crashed instance: replaced, not an error.
  test::write_file(paths.socket, "stale");
  Requests requests;
  auto listener = ShowListener::start(paths, requests.callback());
  ASSERT_TRUE(listener) << listener.error();

  EXPECT_TRUE(hand_over_show(paths, "launch-token_TIME42"));
  EXPECT_TRUE(hand_over_show(paths, ""));
  // A token with a control character is replaced by an empty one, but the request itself still
  // counts, hence three entries below.
  EXPECT_TRUE(hand_over_show(paths, "bad\x01token"));
  ASSERT_TRUE(requests.wait_for_count(3));
  EXPECT_EQ(requests.tokens, (std::vector<std::string>{"launch-token_TIME42", "", ""}));

  // Destroys the listener, which must take its socket file along. The short connect_for keeps the
  // failing hand-over below from retrying for long.
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(paths.socket));
  EXPECT_FALSE(hand_over_show(paths, "x", {.connect_for = 100ms}));
}

TEST(ShowSocket, SilentOrFloodingClientsDoNotStopRealRequests) {
  test::TempDir dir;
  const InstancePaths paths{dir / "lock", dir / "show", {}};
  Requests requests;
  // Even if 40 silent clients were served one after another, at 20 ms each they would take about
  // 0.8 s, well within the 5 s the real request may spend connecting.
  auto listener = ShowListener::start(paths, requests.callback(), {.read_timeout = 20ms});
  ASSERT_TRUE(listener) << listener.error();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, paths.socket.c_str());
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    // Non-blocking, because connect on a Unix stream socket otherwise waits while the listen queue
    // is full.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      silent.push_back(fd);
    } else {
      close(fd);  // the queue is full: the kernel refuses, nothing piles up
    }
  }
  // One that sends far too much is cut off.
  const int noisy = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(noisy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string flood(4096, 'a');
  (void)!send(noisy, flood.data(), flood.size(), MSG_NOSIGNAL);
  close(noisy);

  EXPECT_TRUE(hand_over_show(paths, "real", {.connect_for = 5000ms}));
  ASSERT_TRUE(requests.wait_for_count(1));
  // The silent clients stay connected until the real request has been heard; closing them earlier
  // would end their silence.
  for (int fd : silent) close(fd);
  EXPECT_EQ(requests.tokens, std::vector<std::string>{"real"});
}

TEST(ShowSocket, RequestsFromAnotherUserAreIgnored) {
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const InstancePaths paths{dir / "lock", dir / "show", {}};
  Requests requests;
  auto listener = ShowListener::start(paths, requests.callback());
  ASSERT_TRUE(listener) << listener.error();
  // Connecting to a Unix socket needs write permission on it, and the 0755 above lets others pass
  // through the folder. With both open, file permissions no longer keep the other user out.
  ASSERT_EQ(chmod(paths.socket.c_str(), 0666), 0);

  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // groups. Setting the real, effective and saved ids leaves no way back.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(hand_over_show(paths, "intruder") ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The set-up, not the listener: where another user cannot reach the
  // socket at all (a private temporary folder above it), there is nothing
  // to ignore.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "another user cannot reach the socket here";
  EXPECT_TRUE(hand_over_show(paths, "mine"));
  ASSERT_TRUE(requests.wait_for_count(1));
  // Leaves time for a late "intruder" token to show up before the list is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests.tokens, std::vector<std::string>{"mine"});
}

}  // namespace
}  // namespace tavo::platform
