// A child process started with posix_spawn, with pipes on its stdin and
// stdout and its stderr in a file; every wait has a deadline. Used by the
// tests that drive tavo-host and tavo-peer as real programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavo::test {

class ChildProcess {
 public:
  // Starts `argv[0]` with the test's environment plus `env` (a value of
  // nullopt removes the variable). Throws std::runtime_error if it can't.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env,
               std::filesystem::path stderr_file);
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's stdin.
  bool write_line(const std::string& line);
  void close_stdin();

  // The next stdout line, or nullopt at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The next line parsed as JSON (a failure when it is not).
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds timeout);

  void signal(int sig);
  // The exit status (or 128 + signal), or nullopt if still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
  std::filesystem::path stderr_file_;
  std::optional<int> status_;
};

}  // namespace tavo::test
