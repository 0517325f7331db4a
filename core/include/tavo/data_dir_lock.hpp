// One process per data directory. Two processes on one directory would each
// create an identity on a first start (leaving a key and a certificate that
// do not belong together) or overwrite each other's trusted devices, so every
// program that opens a data directory locks it first, before anything else
// touches the directory, and keeps the lock for its whole life.
//
// The lock is the file "tavo.lock" in the data directory, held exclusively.
// The operating system drops it when the process ends, however it ends, so a
// crash never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tavo/expected.hpp"

namespace tavo {

namespace os {
class LockedFile;
}

inline constexpr char kDataDirLockFile[] = "tavo.lock";

// Held for as long as the object lives. Move-only.
class DataDirLock {
 public:
  DataDirLock(DataDirLock&&) noexcept;
  DataDirLock& operator=(DataDirLock&&) noexcept;
  ~DataDirLock();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  friend Expected<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& dir);
  DataDirLock(std::filesystem::path dir, std::unique_ptr<os::LockedFile> file);

  std::filesystem::path dir_;
  std::unique_ptr<os::LockedFile> file_;
};

// Creates the data directory if it is missing (mode 0700) and locks it
// without waiting. When another process (or another lock in this one) holds
// it: "Tavo is already running with the data folder <dir>", with `dir` as
// given. Any other failure: "can't use the data folder <dir>: <system text>".
// Call once at start, before the identity is loaded or created.
Expected<DataDirLock, std::string> lock_data_dir(const std::filesystem::path& dir);

}  // namespace tavo
