#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace tavo::app {
namespace {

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
  // Closes now and reports the outcome: a close can be the first to report
  // a failed write-back.
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) return std::nullopt;
  try {
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // The file may grow while it is read; one byte past the limit is enough
    // to know it is too large.
    while (true) {
      if (got == out.size()) {
        if (out.size() > max_size) return std::nullopt;
        out.resize(out.size() + 1);
      }
      const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (out.size() > max_size) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

Expected<PendingFile, std::error_code> PendingFile::write(const std::filesystem::path& target,
                                                         std::string_view bytes) {
  std::string temp;
  try {
    temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  } catch (const std::bad_alloc&) {
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return unexpected(last_error());
  std::error_code ec = write_all(fd.get(), bytes);
  if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
  if (const std::error_code close_ec = fd.close(); !ec) ec = close_ec;
  if (ec) {
    ::unlink(temp.c_str());
    return unexpected(ec);
  }
  return PendingFile(target, std::move(temp));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

PendingFile::~PendingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Expected<void, std::error_code> PendingFile::commit() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return unexpected(last_error());
  temp_.clear();
  sync_dir(target_.parent_path());
  return {};
}

Expected<void, std::error_code> replace_file_durably(const std::filesystem::path& path,
                                                     std::string_view bytes) {
  auto pending = PendingFile::write(path, bytes);
  if (!pending) return unexpected(pending.error());
  return pending->commit();
}

Expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::vector<std::filesystem::path> missing;
  try {
    for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec);
         p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
  } catch (const std::bad_alloc&) {
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return unexpected(last_error());
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace tavo::app
