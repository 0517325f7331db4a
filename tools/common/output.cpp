/*
 * Writes lines to stdout and stderr, and holds the start-up and wake-up helpers of a tool's main.
 * Output builds each line in full, newline included, before write takes the lock, so the lock
 * covers just the output and its flush.
 */
#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string_view>

namespace tavo::tools {

void Output::line(const Json& j) { write(stdout, dump(j) + '\n'); }

void Output::error_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  text += '\n';
  write(stderr, text);
}

std::string Output::dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Output::write(std::FILE* stream, const std::string& text) {
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::optional<int> start_tool(int argc, char** argv, const char* usage) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::printf("%s\n", usage);
    return 0;
  }
  return std::nullopt;
}

int usage_error(const char* tool, const std::string& problem, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s\n", tool, problem.c_str(), usage);
  return 2;
}

// On failure both ends become -1, which is what ok() tests and why the destructor then closes
// nothing.
WakePipe::WakePipe() {
  // Close-on-exec: nothing a tool might start inherits it.
  if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
  if (!ok()) return;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

// read_commands does not consume the byte, so a ring made before it starts polling still ends it.
void WakePipe::ring() const {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fds_[1], &byte, 1);
}

}  // namespace tavo::tools
