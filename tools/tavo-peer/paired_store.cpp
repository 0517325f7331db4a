/*
 * Loads and saves the list of paired PCs and answers questions about it. Only load_paired and
 * save_paired touch the disk; the other functions work on a vector in memory, so a change made by
 * note_reached or forget lasts only if the caller saves it, and their bool results tell whether
 * that is needed. Entry order matters: default_port treats later entries as preferred.
 */
#include "paired_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "tavo/crypto.hpp"

namespace tavo::peer {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// write() may take only part of the data or be interrupted by a signal, so it loops until all
// bytes are handed over.
Expected<void, std::string> write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text("can't write paired.json"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Expected<std::vector<PairedPc>, std::string> load_paired(const fs::path& file) {
  // "e": close-on-exec, as every descriptor of ours.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!in) {
    std::error_code ec;
    // Only a definite "does not exist" counts as an empty list. If the check itself fails, or the
    // file exists but can't be opened, it is an error, so that a later save can't replace entries
    // that were never read.
    if (!fs::exists(file, ec) && !ec) return std::vector<PairedPc>{};
    return unexpected("can't read " + file.string());
  }
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in.get())) > 0;) text.append(buf, n);
  if (std::ferror(in.get())) return unexpected("can't read " + file.string());
  // Without exceptions a parse failure gives a discarded value, which is not an array, so broken
  // JSON and an empty file are both caught by the check below.
  const ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  const std::string bad = file.string() + " is not a list of paired PCs";
  if (!doc.is_array()) return unexpected(bad);
  std::vector<PairedPc> pcs;
  for (const auto& e : doc) {
    if (!e.is_object()) return unexpected(bad);
    auto id = e.find("id");
    auto name = e.find("name");
    auto host = e.find("host");
    auto port = e.find("port");
    // One bad entry rejects the whole list. The range is checked before the cast to 16 bits, where
    // 65536 would turn into 0; negative and fractional ports fail the unsigned test.
    if (id == e.end() || !id->is_string() || name == e.end() || !name->is_string() || host == e.end() ||
        !host->is_string() || port == e.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) {
      return unexpected(bad);
    }
    pcs.push_back(PairedPc{id->get<std::string>(), name->get<std::string>(), host->get<std::string>(),
                           static_cast<std::uint16_t>(port->get<std::uint64_t>())});
  }
  return pcs;
}

Expected<void, std::string> save_paired(const fs::path& file, const std::vector<PairedPc>& pcs) {
  ordered_json doc = ordered_json::array();
  for (const PairedPc& pc : pcs) {
    doc.push_back(ordered_json{{"id", pc.id}, {"name", pc.name}, {"host", pc.host}, {"port", pc.port}});
  }
  // Invalid UTF-8, say in a PC's name, is written as replacement characters; the default handler
  // would throw.
  const std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";

  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // It must be in the same directory, since rename() can't replace a file across file systems. The
  // fresh UUID with O_EXCL keeps it from reusing a leftover file.
  const fs::path temp = dir / (file.filename().string() + ".tmp-" + new_uuid_v4());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(errno_text("can't create " + temp.string()));
  auto written = write_all(fd, text);
  const bool synced = written && ::fsync(fd) == 0;
  // Taken before close(), which may change errno.
  const std::string sync_error = synced ? std::string() : errno_text("can't write paired.json");
  ::close(fd);
  if (!written || !synced) {
    ::unlink(temp.c_str());
    return unexpected(!written ? written.error() : sync_error);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const std::string error = errno_text("can't replace " + file.string());
    ::unlink(temp.c_str());
    return unexpected(error);
  }
  // The rename itself must survive a crash too.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new file is in place, so failing to open the directory is not reported as a failed
  // save.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::optional<std::uint16_t> default_port(const std::vector<PairedPc>& pcs, const std::string& host) {
  for (auto it = pcs.rbegin(); it != pcs.rend(); ++it) {
    if (it->host == host) return it->port;
  }
  if (pcs.empty()) return std::nullopt;
  return pcs.back().port;
}

std::optional<std::string> check_pc(const std::vector<PairedPc>& pcs, const std::string& host, std::uint16_t port,
                                    const std::string& pc_id) {
  const auto known = [&](const PairedPc& pc) { return pc.id == pc_id; };
  // A known id is accepted at any address, even one recorded for another entry, so PCs may move or
  // swap addresses. An unknown id is refused only at a recorded host and port.
  if (std::any_of(pcs.begin(), pcs.end(), known)) return std::nullopt;
  for (const PairedPc& pc : pcs) {
    if (pc.host == host && pc.port == port) {
      return "the PC at " + host + ":" + std::to_string(port) + " is not the paired PC " + pc.id +
             " (its certificate is " + pc_id + ")";
    }
  }
  return std::nullopt;
}

bool note_reached(std::vector<PairedPc>& pcs, const std::string& pc_id, const std::string& name,
                  const std::string& host, std::uint16_t port) {
  bool changed = false;
  for (PairedPc& pc : pcs) {
    if (pc.id != pc_id) continue;
    const PairedPc now{pc.id, name, host, port};
    // An unchanged entry is left alone, so reaching a PC at its usual place returns false and
    // needs no rewrite.
    if (pc != now) {
      pc = now;
      changed = true;
    }
  }
  return changed;
}

bool forget(std::vector<PairedPc>& pcs, const std::string& pc_id) {
  const auto before = pcs.size();
  std::erase_if(pcs, [&](const PairedPc& pc) { return pc.id == pc_id; });
  return pcs.size() != before;
}

}  // namespace tavo::peer
