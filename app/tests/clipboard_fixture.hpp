// What the clipboard tests share: other X clients on the test display
// (xclip, and clipboard_x_owner for what xclip cannot offer), started as
// child processes with deadlines, and a process-wide GTK clipboard on a
// desktop thread that runs GLib's default context.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/images.hpp"
#include "platform/clipboard.hpp"

extern char** environ;

namespace tavo::test {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A child process with pipes to its standard input and output. Killed (by
// its process id) and reaped when it goes out of scope.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // xclip stays in the background: it must hold none of our sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(in_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Everything the child writes until it closes its output, or nothing when
  // that takes longer than `timeout`.
  std::optional<std::string> read_all(std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits until the child printed `line` (with its line break).
  bool wait_line(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(line + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return false;
      seen += c;
    }
    return true;
  }

  // The exit status, or nothing when the child runs past `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    int status = 0;
    const bool done = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!done) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

// Copies `data` the way another program does: xclip owns the clipboard
// (in the background) until something else is copied.
inline bool xclip_in(std::string_view data, const std::string& target = "") {
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-i"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  Child xclip(argv);
  if (!xclip.started() || !xclip.write_all(data)) return false;
  xclip.close_input();
  return xclip.wait_exit() == 0;
}

// Pastes the way another program does; nothing when the clipboard does not
// offer `target` or its owner does not answer within `timeout`.
inline std::optional<std::string> xclip_out(const std::string& target = "", std::chrono::milliseconds timeout = 10s) {
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-o"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  Child xclip(argv);
  if (!xclip.started()) return std::nullopt;
  xclip.close_input();
  std::optional<std::string> out = xclip.read_all(timeout);
  if (!out || xclip.wait_exit(timeout) != 0) return std::nullopt;
  return out;
}

// The application's decoder, as the backend hands it to the clipboard.
inline std::optional<platform::RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  std::optional<app::ClipboardPixels> p = app::decode_clipboard_image(bytes);
  if (!p) return std::nullopt;
  return platform::RgbaImage{p->width, p->height, std::move(p->rgba)};
}

// Pixels that compress badly (or well, with `noise` false), from a seed.
inline app::ClipboardPixels test_pixels(std::uint32_t width, std::uint32_t height, bool noise, std::uint32_t seed = 1) {
  app::ClipboardPixels p{width, height, Bytes(std::size_t{width} * height * 4)};
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < p.rgba.size(); ++i) {
    if (noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      p.rgba[i] = static_cast<std::uint8_t>(x);
    } else {
      p.rgba[i] = static_cast<std::uint8_t>((i / 4 / width * 3 + seed) & 0xff);
    }
    if (i % 4 == 3) p.rgba[i] = 255;  // opaque: JPEG drops alpha
  }
  return p;
}

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace tavo::test
