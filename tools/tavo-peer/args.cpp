/*
 * Turns argv into an Args in one pass, then reads typed values out of it. Global options land in
 * their own fields; command flags go into a string map without a check that the chosen command
 * uses them. The first operand becomes the command and later ones its positionals, so options may
 * stand before or after it. Numbers stay text until number_flag is asked for them, so a bad one is
 * reported only then.
 */
#include "args.hpp"

#include <algorithm>
#include <iterator>

#include "tool_lines.hpp"

namespace tavo::peer {

const char kUsage[] =
    "usage: tavo-peer --data-dir DIR [--name NAME] [--platform TEXT] [--capabilities LIST] COMMAND ...\n"
    "  id\n"
    "  pair --uri URI | pair --host H --port P --code NNNNNN\n"
    "  connect [--host H] [--port P] [--out DIR]\n"
    "  send [--host H] [--port P] FILE...\n"
    "  receive [--host H] [--port P] --out DIR [--count N]\n"
    "  clip [--host H] [--port P] --text T\n"
    "  unpair [--host H] [--port P]";

namespace {

// Empty items are dropped: "a,,b," gives "a" and "b", and an empty text gives an empty list, which
// replaces the default capabilities. After the last item `start` is size + 1, which ends the loop.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

}  // namespace

std::optional<std::string> Args::flag(const std::string& key) const {
  auto it = flags.find(key);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

Expected<Args, std::string> parse_args(int argc, char** argv) {
  Args a;
  bool have_dir = false;
  // "stop-after" is for tests: it cuts the first data connection (DeskOptions::test_cut).
  static const char* const kCommandFlags[] = {"host", "port", "uri", "code", "out", "count", "text", "stop-after"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      if (a.command.empty()) {
        a.command = arg;
      } else {
        a.positionals.push_back(arg);
      }
      continue;
    }
    // The next argument is taken as the value whatever it looks like: in "--name --port" the name
    // becomes "--port".
    if (i + 1 >= argc) return unexpected("missing value for " + arg);
    const std::string value = argv[++i];
    const std::string key = arg.substr(2);
    if (key == "data-dir") {
      if (value.empty()) return unexpected(std::string("--data-dir must not be empty"));
      a.data_dir = value;
      have_dir = true;
    } else if (key == "name") {
      a.name = value;
    } else if (key == "platform") {
      a.platform = value;
    } else if (key == "capabilities") {
      a.capabilities = split_list(value);
    } else if (std::find(std::begin(kCommandFlags), std::end(kCommandFlags), key) != std::end(kCommandFlags)) {
      a.flags[key] = value;
    } else {
      return unexpected("unknown option: " + arg);
    }
  }
  if (!have_dir) return unexpected(std::string("--data-dir is required"));
  if (a.command.empty()) return unexpected(std::string("no command given"));
  return a;
}

// The result has two layers: an error means a bad value, an empty optional inside a success means
// the flag was absent.
Expected<std::optional<std::uint64_t>, std::string> number_flag(const Args& a, const std::string& key,
                                                                std::uint64_t min, std::uint64_t max) {
  const auto text = a.flag(key);
  if (!text) return std::optional<std::uint64_t>();
  const auto value = tools::parse_decimal(*text, max);
  if (!value || *value < min) return unexpected("bad --" + key + ": " + *text);
  return std::optional<std::uint64_t>(*value);
}

}  // namespace tavo::peer
