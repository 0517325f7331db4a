// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away. Tests never touch the real home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// While it lives, writes past `bytes` fail with EFBIG in this process: a
// disk that fills up in the middle of a save (root ignores permissions, not
// this).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t old_cur_ = 0;
  std::uint64_t old_max_ = 0;
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tavo::test
