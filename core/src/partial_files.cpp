#include "partial_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "tavo/file_naming.hpp"

namespace tavo::partial {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Created with O_EXCL and locked at once; if a sweep of another process took
// the lock and deleted the name in between, the name no longer leads to
// our file, and a new one is made.
constexpr int kCreateAttempts = 8;

bool lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool looks_partial(std::string_view name) {
  // "." + a 36-character UUID + ".tavo-part"
  return name.size() == 1 + 36 + PARTIAL_FILE_SUFFIX.size() && name.front() == '.' &&
         name.ends_with(PARTIAL_FILE_SUFFIX);
}

}  // namespace

bool still_named(int fd, const std::filesystem::path& path) {
  struct stat by_fd {}, by_name {};
  if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_name) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

Expected<void, std::error_code> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_folder(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    if (errno != EEXIST) return unexpected(last_error());
    if (!std::filesystem::is_directory(folder, ec)) return unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
  }
  // mkdir's mode passes through the umask; the folder's should not.
  if (::chmod(folder.c_str(), kFolderMode) != 0) return unexpected(last_error());
  return {};
}

Expected<Created, std::error_code> create(const std::filesystem::path& folder) {
  if (auto made = create_folder(folder); !made) return unexpected(made.error());
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::filesystem::path path = folder / new_partial_file_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return unexpected(last_error());
    }
    if (lock(fd) && still_named(fd, path)) return Created{fd, path};
    ::close(fd);
  }
  return unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

Expected<int, std::error_code> reopen(const std::filesystem::path& path) {
  // Non-blocking: a FIFO put in its place must not hang the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  struct stat st {};
  std::error_code error;
  if (::fstat(fd, &st) != 0) {
    error = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if (!lock(fd)) {
    error = std::make_error_code(std::errc::device_or_resource_busy);
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = last_error();
  }
  if (!error) return fd;
  ::close(fd);
  return unexpected(error);
}

std::size_t remove_stale(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!looks_partial(name)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Deleted while locked, so its writer cannot be between creating and
    // locking it without noticing (see create).
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock(fd) && still_named(fd, entry.path()) &&
        ::unlink(entry.path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace tavo::partial
