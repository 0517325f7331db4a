/*
 * Creates the data folder and locks a file inside it, turning failures into text for the user. The
 * returned DataDirLock owns the locked file, and that ownership moves with it and ends with it.
 */
#include "tavo/data_dir_lock.hpp"


#include "os.hpp"
#include "tavo/file_naming.hpp"

namespace tavo {
namespace {

// The folder as the user gave it, as UTF-8 text.
std::string folder_text(const std::filesystem::path& dir) {
  return path_to_utf8(dir);
}

}  // namespace

DataDirLock::DataDirLock(std::filesystem::path dir, std::unique_ptr<os::LockedFile> file)
    : dir_(std::move(dir)), file_(std::move(file)) {}

// Defaulted here, after os.hpp, because destroying a unique_ptr needs the complete os::LockedFile
// type.
DataDirLock::DataDirLock(DataDirLock&&) noexcept = default;
DataDirLock& DataDirLock::operator=(DataDirLock&&) noexcept = default;
DataDirLock::~DataDirLock() = default;

Expected<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& dir) {
  auto fail = [&](const std::error_code& ec) {
    return unexpected("can't use the data folder " + folder_text(dir) + ": " + ec.message());
  };
  if (auto made = os::create_private_dirs(dir); !made) return fail(made.error());
  auto locked = os::lock_file(dir / kDataDirLockFile, 0600);
  if (!locked) {
    // This error means the lock is held elsewhere, so it gets its own message; other errors report
    // the system's text.
    if (locked.error() == std::errc::resource_unavailable_try_again) {
      return unexpected("Tavo is already running with the data folder " + folder_text(dir));
    }
    return fail(locked.error());
  }
  return DataDirLock(dir, std::move(*locked));
}

}  // namespace tavo
