// Starting the tools from the benchmarks.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tavo::bench {

// Starts argv[0] with its stdio set up by `actions`, in this process's
// environment with XDG_CONFIG_HOME replaced (the tools' wrap keys stay in the
// bench's directory) and the debug trace off. Returns posix_spawn's result.
inline int spawn_tool(pid_t* pid, std::vector<std::string> argv, const std::filesystem::path& config_dir,
                      const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 && std::strncmp(*e, "TAVO_DEBUG_LOG=", 15) != 0) {
      env_strings.emplace_back(*e);
    }
  }
  env_strings.push_back("XDG_CONFIG_HOME=" + config_dir.string());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  return ::posix_spawn(pid, args[0], actions, nullptr, args.data(), envp.data());
}

}  // namespace tavo::bench
