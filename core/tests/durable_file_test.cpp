/*
 * Exercises the helpers that read, replace, set aside and parse small files, using real files,
 * links and FIFOs in a temporary folder. Most tests set up an awkward starting state, make one
 * call, then check the result together with what is left on disk. Comparing the full list of names
 * shows that no temporary file stays behind. Tests of exact modes clear the umask first, so that
 * the mode comes from the code and not from the environment.
 */
#include "tavo/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Sorted because directory_iterator gives entries in no fixed order, while the tests compare whole
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Permission bits including setuid, setgid and sticky. lstat doesn't follow a link, so a link left
// in place of a file would show its own mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for the object's life.
class Umask {
 public:
  // umask sets the new mask and returns the old one in a single call, which is what the destructor
  // puts back. The mask belongs to the whole process, so without that it would leak into later
  // tests.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4, and an empty file
// passes a limit of 0. A file over the limit is an error, never a shortened result. A path that
// runs through a regular file counts as missing, just like a name that isn't there.
TEST(ReadFileBounded, ReadsWholeFilesWithinTheLimitOnly) {
  TempDir dir;
  write_file(dir / "small", "12345");
  EXPECT_EQ(read_file_bounded(dir / "small", 5).value(), "12345");
  write_file(dir / "empty", "");
  EXPECT_EQ(read_file_bounded(dir / "empty", 0).value(), "");

  const struct {
    const char* what;
    fs::path path;
    std::size_t limit;
    ReadError::Kind kind;
    std::string text;
  } cases[] = {
      {"one byte over", dir / "small", 4, ReadError::Kind::TooLarge, "larger than 4 bytes"},
      {"missing", dir / "none", 10, ReadError::Kind::Missing, "no such file"},
      {"a folder", dir.path(), 10, ReadError::Kind::NotRegular, "not a regular file"},
      // A device says it is empty and never ends: it is not read at all.
      {"a device", "/dev/zero", 10, ReadError::Kind::NotRegular, "not a regular file"},
      {"under a file", dir / "small" / "x", 10, ReadError::Kind::Missing, "no such file"},
  };
  for (const auto& c : cases) {
    auto got = read_file_bounded(c.path, c.limit);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
    EXPECT_EQ(got.error().text(), c.text) << c.what;
  }

  // A FIFO without a writer is refused at once instead of waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test here.
  auto fifo = read_file_bounded(dir / "fifo", 10);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, ReadError::Kind::NotRegular);
}

// Three saves to one path: a fresh file, one over an existing file with a stale temporary, and one
// that must fail. The temporary name swaps the extension, so f.json is written by way of f.tmp.
TEST(ReplaceFileDurably, WritesTheWholeFileWithItsModeAndNothingElse) {
  TempDir dir;
  Umask open(0);
  const fs::path path = dir / "f.json";
  ASSERT_TRUE(replace_file_durably(path, "one", 0600));
  EXPECT_EQ(read_file(path), "one");
  EXPECT_EQ(mode_of(path), 0600u);

  // A file of another mode is replaced by one of the mode asked for, and a
  // temporary file left by a crash is reused, whatever its mode.
  ::chmod(path.c_str(), 0666);
  // Longer than the "two" saved next, so a temporary that was reused without being emptied would
  // leave a tail in the result.
  write_file(dir / "f.tmp", "left by a crash, and longer");
  ::chmod((dir / "f.tmp").c_str(), 0666);
  ASSERT_TRUE(replace_file_durably(path, "two", 0644));
  EXPECT_EQ(read_file(path), "two");
  EXPECT_EQ(mode_of(path), 0644u);
  // f.tmp is gone because it became f.json.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.json"});

  // A link where the temporary file goes is not followed.
  write_file(dir / "elsewhere", "untouched");
  // Writing through this link would overwrite a file unrelated to the save. The call has to fail,
  // leaving both that file and the earlier "two" as they were.
  fs::create_symlink(dir / "elsewhere", dir / "f.tmp");
  EXPECT_FALSE(replace_file_durably(path, "three", 0600));
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
  EXPECT_EQ(read_file(path), "two");
}

TEST(ReplaceFileDurably, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "f.json";
  write_file(path, "old");
  {
    // "much longer" is 11 bytes against a limit of 4, so the write fails partway as on a full
    // disk. The block ends the limit before the checks that follow.
    test::FileSizeLimit full(4);
    EXPECT_FALSE(replace_file_durably(path, "much longer", 0600));
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.json"});

  // No folder, no file.
  auto missing = replace_file_durably(dir / "no" / "f.json", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ReplaceFileDurably, SavesThroughLinksAndKeepsThem) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_file(dir / "real" / "target", "old");
  fs::create_symlink("real/target", dir / "hop");       // relative to its folder
  fs::create_symlink(dir / "hop", dir / "f.json");      // a chain of two
  fs::create_symlink("real/new", dir / "dangling");     // leads to nothing yet

  ASSERT_TRUE(replace_file_durably(dir / "f.json", "new", 0600));
  EXPECT_TRUE(fs::is_symlink(dir / "f.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "hop"));
  EXPECT_EQ(read_file(dir / "real" / "target"), "new");
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"target"});

  ASSERT_TRUE(replace_file_durably(dir / "dangling", "made", 0600));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(read_file(dir / "real" / "new"), "made");
}

// Renaming over a FIFO or device would turn it into a plain file. Links are resolved before the
// check, so a link to /dev/null is refused just like the FIFO. A link to itself has no end and
// gives its own error.
TEST(ReplaceFileDurably, RefusesToReplaceWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "device");
  fs::create_symlink("loop", dir / "loop");
  for (const char* name : {"fifo", "device"}) {
    auto r = replace_file_durably(dir / name, "x", 0600);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::errc::invalid_argument) << name;
  }
  // With enough rights a wrong replacement would really destroy /dev/null, so it is checked
  // directly.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  auto loop = replace_file_durably(dir / "loop", "x", 0600);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"device", "fifo", "loop"}));
}

// The copy is the full name plus ".damaged", and an older copy there is overwritten. For a link,
// the link itself moves and its target stays put. A missing file counts as success.
TEST(KeepDamagedFile, MovesTheNameAsideReplacingAnOlderCopy) {
  TempDir dir;
  write_file(dir / "s.json", "new damage");
  write_file(dir / "s.json.damaged", "old damage");
  fs::create_symlink("s.json.target", dir / "link.json");
  write_file(dir / "s.json.target", "kept where it is");

  ASSERT_TRUE(keep_damaged_file(dir / "s.json"));
  EXPECT_FALSE(fs::exists(dir / "s.json"));
  EXPECT_EQ(read_file(dir / "s.json.damaged"), "new damage");

  ASSERT_TRUE(keep_damaged_file(dir / "link.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json.damaged"));
  EXPECT_EQ(read_file(dir / "s.json.target"), "kept where it is");

  EXPECT_TRUE(keep_damaged_file(dir / "absent.json"));  // nothing to keep
}

// The intermediate folders a and b must get the mode too, not just the last one. Folders that
// already exist keep theirs. A regular file in the way is an error, whether it is a parent or the
// requested path itself.
TEST(CreateFolders, EveryFolderMadeHasExactlyItsModeWhateverTheUmask) {
  TempDir dir;
  fs::create_directories(dir / "existing");
  ::chmod((dir / "existing").c_str(), 0755);
  Umask open(0);
  ASSERT_TRUE(create_folders(dir / "existing" / "a" / "b" / "c", kPrivateFolderMode));
  for (const char* p : {"existing/a", "existing/a/b", "existing/a/b/c"}) EXPECT_EQ(mode_of(dir / p), 0700u) << p;
  EXPECT_EQ(mode_of(dir / "existing"), 0755u);  // left as it was

  write_file(dir / "file", "x");
  auto blocked = create_folders(dir / "file" / "sub", kPrivateFolderMode);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
  EXPECT_FALSE(create_folders(dir / "file", kPrivateFolderMode));
}

TEST(ParseJsonStrictly, RefusesWhatAFileMustNotHold) {
  // Exactly kMaxFileJsonDepth nested arrays, the deepest input accepted; one more pair of brackets
  // is refused.
  const std::string deep_ok = std::string(kMaxFileJsonDepth, '[') + std::string(kMaxFileJsonDepth, ']');
  const std::string too_deep = "[" + deep_ok + "]";
  // A key may repeat across different objects, only not within one. Outer spaces and valid UTF-8
  // are fine.
  for (const std::string& ok : {std::string(R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})"), std::string(" [] "),
                                std::string("\"\xC3\xA9\""), deep_ok}) {
    EXPECT_TRUE(parse_json_strictly(ok)) << ok.substr(0, 40);
  }
  EXPECT_EQ(*parse_json_strictly(R"({"a":[1,{"b":null}]})"), nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
  for (const std::string& bad :
       {std::string(R"({"a":1,"a":1})"), std::string(R"({"x":{"a":1,"\u0061":2}})"),
        std::string(R"([{"a":[{"k":1,"k":2}]}])"), std::string("[] x"), std::string("[]\0 ]", 5),
        std::string("\"\xFF\""), std::string("{\"a\":1} \xC3"), std::string(""), too_deep}) {
    // The cut to 40 characters keeps the deeply nested input from flooding a failure message.
    EXPECT_FALSE(parse_json_strictly(bad)) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace tavo
