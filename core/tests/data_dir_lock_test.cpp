#include "tavo/data_dir_lock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tavo/identity.hpp"
#include "tavo/key_protector.hpp"
#include "tavo/trust_store.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

using test::TempDir;
namespace stdfs = std::filesystem;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataDirLock, OneHolderAtATime) {
  TempDir tmp;
  const stdfs::path dir = tmp / "Tavo data";
  auto first = lock_data_dir(dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dir(), dir);
  EXPECT_TRUE(stdfs::is_regular_file(dir / "tavo.lock"));

  // flock belongs to the open file: a second taker in this very process is
  // refused just as another process would be.
  auto second = lock_data_dir(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Tavo is already running with the data folder " + dir.string());

  // Moving the lock keeps it; dropping it frees the folder for the next start.
  DataDirLock moved = std::move(*first);
  EXPECT_FALSE(lock_data_dir(dir));
  { DataDirLock gone = std::move(moved); }
  EXPECT_TRUE(lock_data_dir(dir));

  // Something other than a running Tavo in the way.
  test::write_file(tmp / "file", "x");
  auto blocked = lock_data_dir(tmp / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("can't use the data folder " + (tmp / "file").string() + ": ", 0), 0u)
      << blocked.error();
}

// Everything made in a data directory is the user's alone, whatever umask
// the program was started with.
TEST(DataDirLock, ModesDoNotDependOnTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir tmp;
    const stdfs::path dir = tmp / "data/Tavo";
    const stdfs::path wrap = tmp / "config/tavo/identity-wrap.key";
    const mode_t old = ::umask(mask);
    {
      auto lock = lock_data_dir(dir);
      FileKeyProtector protector(wrap);
      auto id = load_or_create_identity(dir, "PC", protector);
      auto trust = load_trust_store(dir / "trusted.json");
      const bool added = trust->add(new_trusted_peer(std::string(64, 'a'), "Phone", "android")).has_value();
      ::umask(old);
      ASSERT_TRUE(lock) << lock.error();
      ASSERT_TRUE(id) << id.error().text();
      ASSERT_TRUE(added);
    }
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* name : {"tavo.lock", "identity.crt", "identity.key", "trusted.json"}) {
      EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    }
    EXPECT_EQ(mode_of(wrap.parent_path()), 0700u);
    EXPECT_EQ(mode_of(wrap), 0600u);
    EXPECT_FALSE(stdfs::exists(dir / "trusted.tmp"));
  }
}

// The trust store also makes its folder when the data directory is gone.
TEST(DataDirLock, TrustStoreMakesAPrivateFolder) {
  TempDir tmp;
  const mode_t old = ::umask(0);
  auto trust = load_trust_store(tmp / "gone/trusted.json");
  const bool added = trust->add(new_trusted_peer(std::string(64, 'a'), "Phone", "android")).has_value();
  ::umask(old);
  ASSERT_TRUE(added);
  EXPECT_EQ(mode_of(tmp / "gone"), 0700u);
  EXPECT_EQ(mode_of(tmp / "gone/trusted.json"), 0600u);
}

}  // namespace
}  // namespace tavo
