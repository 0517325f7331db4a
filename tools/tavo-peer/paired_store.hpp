// The PCs this device has paired with, kept in "paired.json" in its data
// directory: a pretty-printed JSON array of {id, name, host, port}, replaced
// atomically on every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavo/expected.hpp"

namespace tavo::peer {

inline constexpr char kPairedFile[] = "paired.json";

struct PairedPc {
  std::string id;  // the PC's device id (fingerprint of its certificate)
  std::string name;
  std::string host;  // where it was last reached
  std::uint16_t port = 0;
  bool operator==(const PairedPc&) const = default;
};

// The entries in file order; empty when the file does not exist. A file that
// exists but is not such an array is an error, so it is never overwritten.
Expected<std::vector<PairedPc>, std::string> load_paired(const std::filesystem::path& file);

// Writes a temporary sibling, fsyncs it and renames it over `file`.
Expected<void, std::string> save_paired(const std::filesystem::path& file, const std::vector<PairedPc>& pcs);

// The port of the last entry reached at `host`, else of the last entry.
std::optional<std::uint16_t> default_port(const std::vector<PairedPc>& pcs, const std::string& host);

// Why a PC presenting `pc_id` at host:port must be refused, or nullopt. It
// must be when an entry was reached at that address but no entry has its id:
// something else now answers where the paired PC was.
std::optional<std::string> check_pc(const std::vector<PairedPc>& pcs, const std::string& host, std::uint16_t port,
                                    const std::string& pc_id);

// Records where `pc_id` was reached and its current name. Returns whether an
// entry changed; PCs that are not in the list are not added (pairing adds).
bool note_reached(std::vector<PairedPc>& pcs, const std::string& pc_id, const std::string& name,
                  const std::string& host, std::uint16_t port);

// Removes the entry for `pc_id`; returns whether there was one.
bool forget(std::vector<PairedPc>& pcs, const std::string& pc_id);

}  // namespace tavo::peer
