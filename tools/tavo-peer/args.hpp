// tavo-peer's command line: the options every command takes, then the
// command and its own flags and operands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavo/expected.hpp"

namespace tavo::peer {

extern const char kUsage[];

struct Args {
  std::filesystem::path data_dir;
  std::string name = "Tavo Peer";
  std::string platform = "android";
  std::vector<std::string> capabilities = {"clipboard.text", "clipboard.image", "file.receive"};
  std::string command;
  std::map<std::string, std::string> flags;  // command flags without "--"
  std::vector<std::string> positionals;

  // The command flag's value, nullopt when it was not given.
  std::optional<std::string> flag(const std::string& key) const;
  bool has(const std::string& key) const { return flags.count(key) != 0; }
};

Expected<Args, std::string> parse_args(int argc, char** argv);

// A decimal flag value from `min` to `max`, nullopt when the flag is absent.
Expected<std::optional<std::uint64_t>, std::string> number_flag(const Args& a, const std::string& key,
                                                                std::uint64_t min, std::uint64_t max);

}  // namespace tavo::peer
