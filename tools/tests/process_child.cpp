/*
 * Runs a program under test: the constructor merges the environment, opens two pipes and spawns
 * the child, and the other methods work on the parent's ends of those pipes. Output goes from the
 * pipe into buffered_, from which read_line cuts one line at a time, and read_json parses that
 * line. A descriptor of -1 marks an end that is closed. status_ stays empty until wait has reaped
 * the child, and both signal and the destructor check it before they use pid_.
 */
#include "process_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace tavo::test {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           const std::map<std::string, std::optional<std::string>>& env,
                           std::filesystem::path stderr_file)
    : stderr_file_(std::move(stderr_file)) {
  // Writing to a child that died must fail the test, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  // Keyed by name, so an override replaces or erases the inherited entry instead of adding a
  // second one.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : vars) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken only once env_strings is complete, because growing the vector moves its
  // strings and would leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would never see end of input
  // while it held a copy of in[1]. The copies that dup2 makes do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The tool starts as from a desktop: only its standard descriptors, none
  // the test run left inheritable, so what it holds is its own doing.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent gives up the child's ends even after a successful spawn: with out[1] still open
  // here, read_line would never reach end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // With no status recorded the child is not reaped yet, so pid_ cannot have passed to another
  // process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

bool ChildProcess::write_line(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  const std::string data = line + "\n";
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from done. A child that closed its
  // stdin makes it fail with EPIPE, which ends in false.
  while (done < data.size()) {
    const ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  // Fixed once, so that interrupted calls and incomplete lines do not extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock or the pipe, so complete lines are still handed out
    // after end of output or with a timeout of zero.
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || stdout_fd_ < 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      return std::nullopt;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> ChildProcess::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) {
    ADD_FAILURE() << "no line from the child; its stderr: " << stderr_text();
    return std::nullopt;
  }
  // The false turns exceptions off: bad input gives a discarded value, which is tested next.
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << *line;
    return std::nullopt;
  }
  return j;
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137. Storing the result lets later calls
      // answer without a second waitpid, which would find no child.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Tested after waitpid, so a timeout of zero still checks the child once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::stderr_text() const {
  std::ifstream in(stderr_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tavo::test
