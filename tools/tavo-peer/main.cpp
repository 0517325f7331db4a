// tavo-peer: a device (the initiator side) with its own identity in its own
// data directory. Prints JSON lines on stdout; exits 0 on success, non-zero
// with a one-line reason on stderr otherwise. Each command lives in a file of
// its own; this one reads the command line and dispatches.
#include <cstdio>
#include <string>
#include <string_view>

#include "args.hpp"
#include "output.hpp"
#include "commands.hpp"
#include "peer_context.hpp"
#include "tavo/data_dir_lock.hpp"

namespace {

using namespace tavo::peer;

// id: prints this device's id, making the identity on first use.
int run_id(PeerContext& peer) {
  if (auto ok = peer.load_identity(); !ok) return fail(ok.error());
  peer.out.line(json{{"device_id", peer.identity.device_id}});
  return 0;
}

struct CommandEntry {
  std::string_view name;
  int (*run)(PeerContext&);
};

constexpr CommandEntry kCommands[] = {
    {"id", run_id},           {"pair", run_pair},   {"connect", run_connect}, {"send", run_send},
    {"receive", run_receive}, {"clip", run_clip},   {"unpair", run_unpair},
};

}  // namespace

int main(int argc, char** argv) {
  if (auto done = tavo::tools::start_tool(argc, argv, kUsage)) return *done;
  auto args = parse_args(argc, argv);
  if (!args) return tavo::tools::usage_error("tavo-peer", args.error(), kUsage);
  const CommandEntry* command = nullptr;
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == args->command) command = &entry;
  }
  if (command == nullptr) return fail("unknown command: " + args->command + "\n" + kUsage);
  // Before anything else touches the data directory: one process makes the
  // identity and rewrites paired.json.
  auto lock = tavo::lock_data_dir(args->data_dir);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    return 1;
  }
  // Declared after the lock, so the lock is held until everything is done.
  PeerContext peer(std::move(*args));
  return command->run(peer);
}
