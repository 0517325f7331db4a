// What a tool prints: compact JSON lines on stdout and one-line messages on
// stderr, each flushed as it is written.
//
// Thread safety: one Output per process, used from any thread; lines from
// the runtime and from the command loop never interleave.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "command_lines.hpp"

namespace tavo::tools {

class Output {
 public:
  // One JSON object on one line of stdout.
  void line(const Json& j);
  // One line on stderr; newlines in `text` become spaces.
  void error_line(std::string text);

  // The compact form of `j`; invalid UTF-8 is replaced, never thrown on.
  static std::string dump(const Json& j);

 private:
  void write(std::FILE* stream, const std::string& text);

  std::mutex mu_;  // held while a line is written
};

// The start both tools' main share: SIGPIPE is ignored (a controller that
// stops reading must not kill a tool mid-line; writes just fail), and
// `--help` alone prints `usage`. Returns the exit status when that was all.
std::optional<int> start_tool(int argc, char** argv, const char* usage);

// Prints "<tool>: <problem>" and the usage on stderr; returns the exit status
// of a bad command line.
int usage_error(const char* tool, const std::string& problem, const char* usage);

// A pipe that ends read_commands when it rings: the tools' termination
// signals and session ends ring it from the runtime.
//
// Thread safety: ring() may be called from any thread while the pipe lives.
class WakePipe {
 public:
  // Check ok(): errno tells why it is not.
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_fd() const { return fds_[0]; }
  // Makes read_fd() readable.
  void ring() const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace tavo::tools
