/*
 * Wraps POSIX file calls so that failures come back as error codes rather than exceptions or
 * errno. A small descriptor owner closes the file on early returns. Replacing a file builds on the
 * durable write: the temporary file is written and fsynced first, then renamed, and the directory
 * is synced last. That order matters, since a rename that reached the disk before the data could
 * expose incomplete contents after a crash.
 */
#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavo::fs {
namespace {

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that now has another owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Expected<Bytes, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_error());
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return unexpected(std::make_error_code(std::errc::is_a_directory));
  Bytes out;
  // The size is only a hint for the allocation. The loop reads until end of file, so a file that
  // grows or reports size 0 is still read in full.
  out.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  // A bare name such as "keys" has an empty parent, and "/" is its own parent; neither needs
  // parents made.
  if (!parent.empty() && parent != dir) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return unexpected(ec);
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode passes through the umask; the folder is ours alone.
    if (::chmod(dir.c_str(), 0700) != 0) return unexpected(last_error());
  } else if (errno != EEXIST) {
    return unexpected(last_error());
  }
  // EEXIST may mean that another process just made the directory, which is fine, or that a file
  // has the name, which is not.
  if (!std::filesystem::is_directory(dir, ec)) {
    return unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

Expected<void, std::error_code> write_file_durably(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data, mode_t mode,
                                                   bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, mode));
  if (fd.get() < 0) return unexpected(last_error());
  // open's mode passes through the umask and a truncated file keeps its old
  // mode: set it outright.
  if (::fchmod(fd.get(), mode) != 0) return unexpected(last_error());
  std::size_t done = 0;
  // A write may be short: if 4096 of 10000 bytes are taken, the next round starts at offset 4096
  // with 5904 left. Empty data skips the loop and leaves an empty file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return unexpected(last_error());
  // Closed by hand because close can still report an error, which the destructor would drop.
  if (::close(fd.release()) != 0) return unexpected(last_error());
  return {};
}

Expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> data,
                                                        mode_t mode) {
  // A sibling is in the same directory, as rename cannot cross file systems. A leftover from an
  // interrupted run is truncated and reused.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto r = write_file_durably(tmp, data, mode, false); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    const std::error_code ec = last_error();
    ::unlink(tmp.c_str());
    return unexpected(ec);
  }
  sync_directory(path.parent_path());
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  // The parent of a bare file name is empty and means the current directory.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Expected<std::unique_ptr<LockedFile>, std::error_code> lock_file(const std::filesystem::path& path,
                                                                 mode_t mode) {
  // Read-only is enough for flock, and keeps the file system remountable.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return unexpected(last_error());
  if (::fchmod(fd.get(), mode) != 0) return unexpected(last_error());
  // flock belongs to the open file, not the process: a second open in this
  // process conflicts too, and the kernel drops it when the process dies.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return unexpected(last_error());
  }
  // The descriptor moves to the new object still open, since closing it would drop the lock.
  return std::make_unique<LockedFile>(fd.release());
}

}  // namespace tavo::fs
