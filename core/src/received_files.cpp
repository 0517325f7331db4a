// Received files on disk: partial files while content arrives, then synced
// and moved to their final names in order.
#include "received_files.hpp"

#include <algorithm>

#include "os.hpp"
#include "partial_files.hpp"
#include "tavo/file_naming.hpp"

namespace tavo {
namespace {

ReceiveResult move_into_place(const std::filesystem::path& partial, const std::filesystem::path& folder,
                              const std::string& name, TransferRecord& record) {
  // The offered name is tried as it is first, without a lookup; only when it
  // is taken does unique_path look for the next free one.
  std::filesystem::path target = folder / path_from_utf8(fit_name_bytes(name));
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) target = unique_path(folder, name);
    const std::error_code error = os::rename_no_replace(partial, target);
    if (error == std::errc::file_exists) continue;
    if (error) return unexpected(save_error(error));
    record.update([&](TransferInfo& i) { i.saved_paths.push_back(target); });
    return {};
  }
  return unexpected(save_error(std::make_error_code(std::errc::file_exists)));
}

}  // namespace

std::string save_error(const std::error_code& ec) { return kSaveErrorPrefix + ec.message(); }

void ReceiveState::close_file() {
  os::close_file(fd);
  fd = -1;
}

ReceiveState::~ReceiveState() {
  close_file();
  for (const VerifiedFile& f : unsettled) os::close_file(f.fd);
}

// Puts verified files on disk for good, then moves them into place in order.
// A file never gets its final name before its bytes are synced, so a crash
// cannot leave a complete-looking file that is not. Whatever cannot be
// saved is deleted. Fails with the first failure's text.
ReceiveResult settle_files(std::vector<VerifiedFile>& batch, const std::filesystem::path& folder,
                           TransferRecord& record) {
  std::optional<std::string> failure;
  std::size_t synced = batch.size();
  // The partial file was private; the received file gets the usual mode.
  for (const VerifiedFile& f : batch) os::set_file_mode(f.fd, partial::kReceivedFileMode);
  const bool one_folder = std::all_of(batch.begin(), batch.end(), [&](const VerifiedFile& f) {
    return f.partial.parent_path() == batch.front().partial.parent_path();
  });
  // For several files one file-system sync costs about what one fsync does
  // and covers them all; this is what keeps many small files fast.
  if (batch.size() < 2 || !one_folder || !os::sync_file_system(batch.front().fd)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (auto done = os::sync_file(batch[i].fd); !done) {
        failure = save_error(done.error());
        synced = i;
        break;
      }
    }
  }
  bool moving = true;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    VerifiedFile& f = batch[i];
    // The name must still lead to the file that was verified: something
    // else put in its place (a link out of the folder) is never saved.
    const bool ours = partial::still_named(f.fd, f.partial);
    os::close_file(f.fd);
    f.fd = -1;
    if (moving && i < synced && !ours) {
      if (!failure) failure = std::string(kSaveErrorPrefix) + "its partial file was replaced";
      moving = false;
      continue;  // not ours to delete
    }
    if (moving && i < synced) {
      ReceiveResult moved = move_into_place(f.partial, folder, f.name, record);
      if (moved) continue;
      if (!failure) failure = moved.error();
      moving = false;
    }
    os::remove_file(f.partial);
  }
  if (failure) return unexpected(std::move(*failure));
  return {};
}

// Creates the current file's partial file in the transfer's folder.
ReceiveResult create_partial(ReceiveState& rs, const std::filesystem::path& folder) {
  auto created = partial::create(folder);
  if (!created) return unexpected(save_error(created.error()));
  rs.fd = created->fd;
  rs.partial = created->path;
  rs.writeback_from = 0;
  rs.written_back = 0;
  return {};
}

// Makes the receive state hold the current file's partial file open (the
// descriptor kept from the last data connection, which still holds its lock,
// or the file opened again) with the digest over all of it.
ReceiveResult resume_partial(ReceiveState& rs, std::int64_t offered) {
  if (rs.fd < 0) {
    auto fd = partial::reopen(*rs.partial);
    if (!fd) return unexpected(fd.error().message());
    rs.fd = *fd;
  }
  auto size = os::file_size(rs.fd);
  if (!size) return unexpected(size.error().message());
  if (*size > offered) {
    // More than offered cannot be the start of this file: start it again.
    rs.close_file();
    os::remove_file(*rs.partial);
    rs.partial.reset();
    return {};
  }
  std::vector<std::uint8_t> buf(CHUNK_SIZE);
  std::int64_t total = 0;
  for (;;) {
    auto n = os::read_at(rs.fd, buf, total);
    if (!n) return unexpected(n.error().message());
    if (*n == 0) break;
    rs.verifier.hash({buf.data(), *n});
    total += static_cast<std::int64_t>(*n);
  }
  // Further content goes after what is there.
  if (auto moved = os::seek_to(rs.fd, total); !moved) return unexpected(moved.error().message());
  rs.verifier.resume_file(total);
  rs.writeback_from = total;
  rs.written_back = total;
  return {};
}

ReceiveResult write_content(ReceiveState& rs, std::span<const std::uint8_t> payload,
                            const std::filesystem::path& folder) {
  if (rs.fd < 0) {
    ReceiveResult created = create_partial(rs, folder);
    if (!created) return created;
  }
  rs.verifier.hash(payload);
  if (auto written = os::write_all(rs.fd, payload, kWritePiece); !written) {
    return unexpected(save_error(written.error()));
  }
  // Starts the disk writing what it has...
  const std::int64_t count = rs.verifier.byte_count();
  if (count - rs.writeback_from >= kWritebackStep) {
    os::start_writeback(rs.fd, rs.writeback_from, count - rs.writeback_from);
    // ...and waits for the step before, so little is ever left for the end
    // and a slow disk slows the sender, not the sync.
    os::wait_writeback(rs.fd, rs.written_back, rs.writeback_from - rs.written_back);
    rs.written_back = rs.writeback_from;
    rs.writeback_from = count;
  } else if (count == rs.verifier.file_size() && count > rs.writeback_from) {
    // A file's last bytes go to the disk at once, without waiting: the sync
    // that settles it, with many others, then finds them written.
    os::start_writeback(rs.fd, rs.writeback_from, count - rs.writeback_from);
    rs.writeback_from = count;
  }
  return {};
}

}  // namespace tavo
