// Received files on disk: partial files while content arrives, then synced
// and moved to their final names in order.
#include "received_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "partial_files.hpp"
#include "tavo/file_naming.hpp"

namespace tavo {
namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Gives a received file its final name in the save folder without ever
// replacing a file that took the name meanwhile: an exclusive rename, or
// where the file system has none, link() then unlink(), or a plain rename
// where it has no hard links either. Returns 0 or an errno value.
int move_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

ReceiveResult move_into_place(const std::filesystem::path& partial, const std::filesystem::path& folder,
                              const std::string& name, TransferRecord& record) {
  // The offered name is tried as it is first, without a lookup; only when it
  // is taken does unique_path look for the next free one.
  std::filesystem::path target = folder / path_from_utf8(fit_name_bytes(name));
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) target = unique_path(folder, name);
    const int error = move_exclusive(partial, target);
    if (error == EEXIST) continue;
    if (error != 0) return unexpected(save_error({error, std::generic_category()}));
    record.update([&](TransferInfo& i) { i.saved_paths.push_back(target); });
    return {};
  }
  return unexpected(save_error(std::make_error_code(std::errc::file_exists)));
}

}  // namespace

std::string save_error(const std::error_code& ec) { return kSaveErrorPrefix + ec.message(); }

void ReceiveState::close_file() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ReceiveState::~ReceiveState() {
  close_file();
  for (const VerifiedFile& f : unsettled) ::close(f.fd);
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
  for (const VerifiedFile& f : batch) (void)::fchmod(f.fd, partial::kReceivedFileMode);
  const bool one_folder = std::all_of(batch.begin(), batch.end(), [&](const VerifiedFile& f) {
    return f.partial.parent_path() == batch.front().partial.parent_path();
  });
  // For several files one file-system sync costs about what one fsync does
  // and covers them all; this is what keeps many small files fast.
  if (batch.size() < 2 || !one_folder || ::syncfs(batch.front().fd) != 0) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (::fsync(batch[i].fd) != 0) {
        failure = save_error(errno_code());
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
    ::close(f.fd);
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
    ::unlink(f.partial.c_str());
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
  struct stat st {};
  if (::fstat(rs.fd, &st) != 0) return unexpected(errno_code().message());
  if (st.st_size > offered) {
    // More than offered cannot be the start of this file: start it again.
    rs.close_file();
    ::unlink(rs.partial->c_str());
    rs.partial.reset();
    return {};
  }
  std::vector<std::uint8_t> buf(CHUNK_SIZE);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(rs.fd, buf.data(), buf.size(), total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno_code().message());
    if (n == 0) break;
    rs.verifier.hash({buf.data(), static_cast<std::size_t>(n)});
    total += n;
  }
  // Further content goes after what is there.
  if (::lseek(rs.fd, total, SEEK_SET) < 0) return unexpected(errno_code().message());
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
  std::size_t written = 0;
  while (written < payload.size()) {
    const std::size_t piece = std::min<std::size_t>(payload.size() - written, kWritePiece);
    const ssize_t n = ::write(rs.fd, payload.data() + written, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(save_error(errno_code()));
    if (n == 0) return unexpected(save_error(std::make_error_code(std::errc::io_error)));
    written += static_cast<std::size_t>(n);
  }
  // Starts the disk writing what it has...
  const std::int64_t count = rs.verifier.byte_count();
  if (count - rs.writeback_from >= kWritebackStep) {
    ::sync_file_range(rs.fd, rs.writeback_from, count - rs.writeback_from, SYNC_FILE_RANGE_WRITE);
    // ...and waits for the step before, so little is ever left for the end
    // and a slow disk slows the sender, not the sync.
    ::sync_file_range(rs.fd, rs.written_back, rs.writeback_from - rs.written_back,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    rs.written_back = rs.writeback_from;
    rs.writeback_from = count;
  }
  return {};
}

}  // namespace tavo
