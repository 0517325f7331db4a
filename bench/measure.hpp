// Small measuring helpers the benchmarks share: reading CPU time from
// /proc, medians, and how a figure is judged against its target.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavo::bench {

inline const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// Whether `program` is an executable in one of PATH's folders.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The median of a non-empty sample.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// utime + stime, in seconds, from a /proc stat file (a process's
// /proc/<pid>/stat or a thread's /proc/self/task/<tid>/stat); nothing when
// it cannot be read.
inline std::optional<double> stat_cpu_seconds(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 > stat.size()) return std::nullopt;
  // The command name may hold spaces: fields are counted after its ')'.
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs this program again under `script` with `script_args` before its own
// arguments (a private session: test-session.sh, app-netns.sh), with
// `marker` set in the environment so the re-run knows it is inside.
// Returns only when the script cannot be run, with the reason.
inline std::string rerun_under(const char* script, std::vector<std::string> script_args, const char* marker,
                               int argc, char** argv) {
  ::setenv(marker, "1", 1);
  std::fflush(stdout);
  std::vector<std::string> words{script};
  words.insert(words.end(), script_args.begin(), script_args.end());
  words.push_back("--");
  words.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  words.insert(words.end(), argv + 1, argv + argc);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  ::execv(script, args.data());
  return std::string("can't run ") + script + ": " + std::strerror(errno);
}

}  // namespace tavo::bench
