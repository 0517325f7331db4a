// The operating-system seam on Linux.
#include "os.hpp"
#include "tavo/process_limits.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

namespace tavo::os {
namespace {

// Must run straight after the failed call, before another one overwrites errno. The generic
// category lets callers compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes its descriptor on early returns. release() hands the descriptor on and leaves -1, which
// the destructor skips.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  return create_folders(dir, 0700);
}

Expected<void, std::error_code> write_file_durably(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data, unsigned mode,
                                                   bool exclusive) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent folders
  // are still followed.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, mode));
  // Nothing is unlinked here: with O_EXCL the name may belong to a file that was there before.
  if (fd.get() < 0) return unexpected(last_error());
  // Callers pass last_error(), so errno is already saved when the close and unlink in here change
  // it.
  auto fail = [&](std::error_code ec) -> Expected<void, std::error_code> {
    ::close(fd.release());
    ::unlink(path.c_str());  // never leave a half-written file behind
    return unexpected(ec);
  };
  // open's mode passes through the umask and a truncated file keeps its old
  // mode: set it outright.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
  // The piece exceeds the data and so never limits a write: 100 bytes are offered as min(100,
  // 101). write_all still continues after a short write.
  if (auto written = write_all(fd.get(), data, data.size() + 1); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  // close can still report a write error. release() comes first so that the destructor cannot
  // close the same number again, which another thread may have been given by then.
  if (::close(fd.release()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(path.c_str());
    return unexpected(ec);
  }
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  // parent_path() of a bare file name is empty; that means the current folder.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

LockedFile::~LockedFile() {
  close_file(file_);  // releases the lock
}

Expected<std::unique_ptr<LockedFile>, std::error_code> lock_file(const std::filesystem::path& path,
                                                                 unsigned mode) {
  // Read-only is enough for flock, and keeps the file system remountable.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return unexpected(last_error());
  // Runs on a lock file that already existed too, so its mode is reset on each call.
  if (::fchmod(fd.get(), mode) != 0) return unexpected(last_error());
  // flock belongs to the open file, not the process: a second open in this
  // process conflicts too, and the kernel drops it when the process dies.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return unexpected(last_error());
  }
  // LockedFile owns the descriptor from here. Its destructor closes the file but leaves it on
  // disk, so later callers lock the same file.
  return std::make_unique<LockedFile>(fd.release());
}

void close_file(FileHandle file) {
  if (file >= 0) ::close(file);
}

Expected<bool, std::error_code> file_present(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as absent, while node_kind
  // reports it as Link.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return unexpected(last_error());
}

// Recurses up to the nearest existing folder and creates on the way back. For /a/b/c with only /a
// present, it makes /a/b and then /a/b/c, both with `mode`; /a keeps the mode it has.
Expected<void, std::error_code> create_folders(const std::filesystem::path& folder, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  // Ends the recursion: a single relative name has an empty parent, and the parent of "/" is "/"
  // itself.
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folders(parent, mode); !made) return made;
  }
  if (::mkdir(folder.c_str(), mode) != 0) {
    // Someone else may have created the folder since the check above, or a trailing slash made the
    // recursion create it already. Either way it counts as success and its mode is left alone.
    if (errno != EEXIST) return unexpected(last_error());
    if (!std::filesystem::is_directory(folder, ec)) return unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
  }
  // mkdir's mode passes through the umask; the folder's should not.
  if (::chmod(folder.c_str(), mode) != 0) return unexpected(last_error());
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These codes say that the flag is not supported. Any other, such as EEXIST for a taken name, is
  // the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // No exclusive rename here: link() then unlink() is exclusive too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  // EEXIST from link returns here, so a taken name is still reported as file_exists.
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP) return last_error();
  // No hard links either.
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

// Removes a link itself, not what it points to.
void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

Expected<NodeKind, std::error_code> node_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return NodeKind::Missing;
    return unexpected(last_error());
  }
  if (S_ISREG(st.st_mode)) return NodeKind::Regular;
  if (S_ISLNK(st.st_mode)) return NodeKind::Link;
  // Folders, FIFOs, devices and sockets.
  return NodeKind::Other;
}

Expected<std::filesystem::path, std::error_code> follow_links(const std::filesystem::path& path) {
  // As many hops as the kernel itself follows before it calls it a loop.
  constexpr int kMaxHops = 40;
  std::filesystem::path at = path;
  // Looks at up to 41 names, the starting path and one after each of 40 hops. A chain of 40 links
  // still resolves; a 41st link is reported as a loop.
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    auto kind = node_kind(at);
    if (!kind) return unexpected(kind.error());
    // Missing returns here as well, so a dangling link yields the name its target would have.
    if (*kind != NodeKind::Link) return at;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return unexpected(last_error());
    // readlink cuts a long target without saying so; a completely filled buffer may be such a cut.
    if (static_cast<std::size_t>(n) >= target.size()) {
      return unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    // A link /x/cur to ../data gives /x/../data. The ".." stays for the kernel to resolve, because
    // dropping it textually goes wrong when /x is itself a link.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

bool still_named(FileHandle file, const std::filesystem::path& path) {
  struct stat by_handle {}, by_name {};
  if (::fstat(file, &by_handle) != 0 || ::lstat(path.c_str(), &by_name) != 0) return false;
  // An inode number is not reused while the file is open, so equal device and inode mean the same
  // file.
  return by_handle.st_dev == by_name.st_dev && by_handle.st_ino == by_name.st_ino;
}

namespace {

// Opens without blocking and keeps only a regular file; its size in `size`.
Expected<FileHandle, std::error_code> open_regular(const std::filesystem::path& path, int flags,
                                                   std::int64_t* size) {
  // The type is checked on the open descriptor rather than the name, so a swap of the path after
  // this open cannot change what was checked.
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_NONBLOCK was only for the open; the other status flags are kept.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return unexpected(last_error());
  if (size != nullptr) *size = static_cast<std::int64_t>(st.st_size);
  return fd.release();
}

}  // namespace

// Unlike open_regular_nofollow, this follows a link at `path`. The caller owns the returned handle
// and has to close it.
Expected<OpenedFile, std::error_code> open_regular_for_reading(const std::filesystem::path& path) {
  OpenedFile opened;
  auto file = open_regular(path, O_RDONLY, &opened.size);
  if (!file) return unexpected(file.error());
  opened.file = *file;
  return opened;
}

Expected<FileHandle, std::error_code> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(last_error());
  return fd;
}

Expected<FileHandle, std::error_code> open_regular_nofollow(const std::filesystem::path& path, bool write) {
  return open_regular(path, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW, nullptr);
}

// False covers every failure except an interrupted call, so it alone does not prove that someone
// else holds the lock.
bool try_lock(FileHandle file) {
  for (;;) {
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

Expected<std::int64_t, std::error_code> file_size(FileHandle file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return unexpected(last_error());
  return static_cast<std::int64_t>(st.st_size);
}

Expected<std::size_t, std::error_code> read_at(FileHandle file, std::span<std::uint8_t> into, std::int64_t offset) {
  for (;;) {
    // pread leaves the file's position alone, so reads do not disturb write_all. It may return
    // fewer bytes than asked for; callers advance by the returned count.
    const ssize_t n = ::pread(file, into.data(), into.size(), offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

Expected<void, std::error_code> write_all(FileHandle file, std::span<const std::uint8_t> data, std::size_t piece) {
  std::size_t done = 0;
  while (done < data.size()) {
    // With 10 bytes and a piece of 4 the writes are 4, 4 and 2. The piece must not be 0 unless
    // `data` is empty.
    const std::size_t length = std::min(data.size() - done, piece);
    const ssize_t n = ::write(file, data.data() + done, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // Without progress the loop would never end.
    if (n == 0) return unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void, std::error_code> seek_to(FileHandle file, std::int64_t offset) {
  // A position past the end is accepted; writing there leaves a gap that reads as zeros.
  if (::lseek(file, offset, SEEK_SET) < 0) return unexpected(last_error());
  return {};
}

void set_file_mode(FileHandle file, unsigned mode) { (void)::fchmod(file, mode); }

Expected<void, std::error_code> sync_file(FileHandle file) {
  if (::fsync(file) != 0) return unexpected(last_error());
  return {};
}

bool sync_file_system(FileHandle file) { return ::syncfs(file) == 0; }

// Only starts the writing of file data. Neither this nor wait_writeback replaces sync_file, since
// metadata and the disk's own cache are not covered. A length of 0 reaches to the end of the file.
void start_writeback(FileHandle file, std::int64_t from, std::int64_t length) {
  ::sync_file_range(file, from, length, SYNC_FILE_RANGE_WRITE);
}

void wait_writeback(FileHandle file, std::int64_t from, std::int64_t length) {
  ::sync_file_range(file, from, length,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

void enable_keepalive(int native_socket) {
  // After 30 seconds of silence the kernel probes every 10 seconds and gives up after 3 unanswered
  // probes: 30 + 3 * 10 = 60 seconds.
  const int on = 1, idle = 30, interval = 10, count = 3;
  ::setsockopt(native_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace tavo::os

namespace tavo {

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The soft limit can go no higher than the hard one: a hard limit of 4096 gives 4096, while
  // 1048576 or no limit gives 65536.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
  // Never lowers a limit that is already high enough.
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tavo
