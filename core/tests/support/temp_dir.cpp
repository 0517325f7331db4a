/*
 * Gives tests a scratch directory, whole-file reading and writing, and a cap on file size for the
 * whole process. Both classes change the system in the constructor and undo it in the destructor.
 * Nested size limits must end in reverse order, because each one restores the state it found.
 */
#include "temp_dir.hpp"

#include <sys/resource.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tavo::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavo-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so `tmpl` holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  old_cur_ = old.rlim_cur;
  old_max_ = old.rlim_max;
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG instead.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // The hard limit stays as it was, since an unprivileged process could not raise it again in the
  // destructor.
  const rlimit limited{static_cast<rlim_t>(bytes), old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() {
  const rlimit old{static_cast<rlim_t>(old_cur_), static_cast<rlim_t>(old_max_)};
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace tavo::test
