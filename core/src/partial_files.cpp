#include "partial_files.hpp"

#include <string_view>

#include "os.hpp"
#include "tavo/file_naming.hpp"

namespace tavo::partial {
namespace {

// Created with O_EXCL and locked at once; if a sweep of another process took
// the lock and deleted the name in between, the name no longer leads to
// our file, and a new one is made.
constexpr int kCreateAttempts = 8;

bool looks_partial(std::string_view name) {
  // "." + a 36-character UUID + ".tavo-part"
  return name.size() == 1 + 36 + kPartialFileSuffix.size() && name.front() == '.' &&
         name.ends_with(kPartialFileSuffix);
}

}  // namespace

bool still_named(int fd, const std::filesystem::path& path) { return os::still_named(fd, path); }

Expected<void, std::error_code> create_folder(const std::filesystem::path& folder) {
  return os::create_folders(folder, kFolderMode);
}

Expected<Created, std::error_code> create(const std::filesystem::path& folder) {
  if (auto made = create_folder(folder); !made) return unexpected(made.error());
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::filesystem::path path = folder / new_partial_file_name();
    auto fd = os::create_private_file(path);
    if (!fd) {
      if (fd.error() == std::errc::file_exists) continue;
      return unexpected(fd.error());
    }
    if (os::try_lock(*fd) && os::still_named(*fd, path)) return Created{*fd, path};
    os::close_file(*fd);
  }
  return unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

Expected<int, std::error_code> reopen(const std::filesystem::path& path) {
  auto fd = os::open_regular_nofollow(path, /*write=*/true);
  if (!fd) return fd;
  if (os::try_lock(*fd)) return fd;
  os::close_file(*fd);
  return unexpected(std::make_error_code(std::errc::device_or_resource_busy));
}

std::size_t remove_stale(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!looks_partial(path_to_utf8(entry.path().filename()))) continue;
    auto fd = os::open_regular_nofollow(entry.path(), /*write=*/false);
    if (!fd) continue;
    // Deleted while locked, so its writer cannot be between creating and
    // locking it without noticing (see create).
    if (os::try_lock(*fd) && os::still_named(*fd, entry.path())) {
      std::error_code remove_ec;
      if (std::filesystem::remove(entry.path(), remove_ec)) ++removed;
    }
    os::close_file(*fd);
  }
  return removed;
}

}  // namespace tavo::partial
