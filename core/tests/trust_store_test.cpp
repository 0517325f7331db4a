/*
 * Checks how a list of trusted peers is turned into JSON and back, and how TrustStore keeps that
 * list in step with its file. The format tests work on strings alone. The store tests each work in
 * a temporary directory: they load, add or remove, then compare what list() and contains() report
 * with the file read back from disk. Three names matter there: trusted.json holds the list,
 * trusted.json.damaged receives whatever could not be read, and a directory placed at trusted.tmp
 * makes every save fail.
 */
#include "tavo/trust_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tavo/durable_file.hpp"

#include "temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;
using test::read_file;
using test::TempDir;
using test::write_file;

// Ids of 64 characters that differ in their letter. Nothing here depends on the length: other
// tests store ids as short as "a".
const std::string kIdA(64, 'a');
const std::string kIdB(64, 'b');
const std::string kIdC(64, 'c');

// The argument order differs from the struct's: paired_at comes before platform, so that platform
// can have a default.
TrustedPeer peer(std::string id, std::string name, std::int64_t paired_at,
                 std::string platform = "android") {
  return TrustedPeer{std::move(id), std::move(name), std::move(platform), paired_at};
}

// The name of the one file in `dir`, or "" when there are more or none.
std::string only_file(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names.size() == 1 ? names[0] : "";
}

// A parse failure is recorded without ending the test, and an empty list is returned so that the
// caller's comparison can still run.
std::vector<TrustedPeer> parsed_file(const fs::path& p) {
  auto parsed = parse_trusted_json(read_file(p));
  EXPECT_TRUE(parsed) << read_file(p);
  return parsed.value_or(std::vector<TrustedPeer>{});
}

// --- File format -----------------------------------------------------------

TEST(TrustedJson, WritesExactPrettyForm) {
  EXPECT_EQ(format_trusted_json({}), "[]");

  // The quotes, the newline and the \x01 must come out as escapes, while the UTF-8 letter and the
  // slash pass through unchanged. The negative time shows that paired_at is signed.
  const std::vector<TrustedPeer> two = {
      peer("a1", "Zo\xC3\xAB's \"phone\"\n\x01/", 1700000000, "android"),
      peer("b2", "PC", -5, "windows")};
  EXPECT_EQ(format_trusted_json(two),
            "[\n"
            "  {\n"
            "    \"id\": \"a1\",\n"
            "    \"name\": \"Zo\xC3\xAB's \\\"phone\\\"\\n\\u0001/\",\n"
            "    \"platform\": \"android\",\n"
            "    \"paired_at\": 1700000000\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b2\",\n"
            "    \"name\": \"PC\",\n"
            "    \"platform\": \"windows\",\n"
            "    \"paired_at\": -5\n"
            "  }\n"
            "]");
  EXPECT_EQ(parse_trusted_json(format_trusted_json(two)), two);
}

TEST(TrustedJson, InvalidUtf8IsReplacedNotThrown) {
  const std::string out = format_trusted_json({peer("id", "bad\xFF\xC3", 1)});
  auto back = parse_trusted_json(out);
  ASSERT_TRUE(back) << out;
  // \xFF can't start a sequence and \xC3 lacks its second byte, so each becomes its own U+FFFD (EF
  // BF BD).
  EXPECT_EQ(back->at(0).name, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TrustedJson, AcceptsBothElementFormsAndIgnoresUnknownKeys) {
  struct Case {
    std::string json;
    std::vector<TrustedPeer> want;
  };
  // The array form gives id, name, platform and paired_at by position, and both forms may be mixed
  // in one file. 18446744073709551616 is 2^64 and fits no 64-bit integer; it is accepted because
  // it sits under an unknown key. As paired_at, the two ends of the int64 range are still valid.
  const std::vector<Case> cases = {
      {"[]", {}},
      {" \r\n\t[ ]\n ", {}},
      {R"([{"id":"a","name":"n","platform":"p","paired_at":5}])", {peer("a", "n", 5, "p")}},
      // Key order is free; unknown keys of any shape are skipped.
      {R"([{"x":{"a":[1,{"b":2.5}],"c":null},"paired_at":-1,"platform":"p","name":"n","id":"a",)"
       R"("y":[],"z":true,"w":18446744073709551616}])",
       {peer("a", "n", -1, "p")}},
      {R"([["a","n","p",7],{"id":"b","name":"m","platform":"q","paired_at":8}])",
       {peer("a", "n", 7, "p"), peer("b", "m", 8, "q")}},
      // Escaped key spelling is the same key.
      {R"([{"\u0069d":"a","name":"\u00e9","platform":"p","paired_at":0}])",
       {peer("a", "\xC3\xA9", 0, "p")}},
      {R"([["a","n","p",9223372036854775807],["b","n","p",-9223372036854775808]])",
       {peer("a", "n", INT64_MAX, "p"), peer("b", "n", INT64_MIN, "p")}},
      // Duplicated ids are all returned, in file order.
      {R"([["a","old","p",1],["a","new","p",2]])", {peer("a", "old", 1, "p"), peer("a", "new", 2, "p")}},
      // The same unknown key in different objects is not a duplicate.
      {R"([{"id":"a","name":"n","platform":"p","paired_at":1,"x":{"id":1,"x":2}}])",
       {peer("a", "n", 1, "p")}},
  };
  for (const Case& c : cases) {
    auto got = parse_trusted_json(c.json);
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(TrustedJson, RejectsWholeFileOnAnyFault) {
  // A valid element, so that the cases built on it fail for what is wrong around it and not for
  // the element itself.
  const std::string ok = R"({"id":"a","name":"n","platform":"p","paired_at":1})";
  // The range cases lie one past each end of int64. 1.0 and 1e3 are whole numbers but not written
  // as integers, so they are refused as well. Strings with a NUL inside are built with an explicit
  // length; without it "[]\0" would stop at the NUL and turn into the valid "[]".
  const std::vector<std::string> bad = {
      "",
      "{}",
      "null",
      "[",
      "[" + ok,
      "[" + ok + ",",
      R"([{"id":"a","name":"n","platform":"p","paired_at":1)",
      // Missing or mistyped fields, in either form.
      "[" + ok + R"(,{"id":"b","name":"n","paired_at":1}])",
      R"([{"id":1,"name":"n","platform":"p","paired_at":1}])",
      R"([{"id":"a","name":null,"platform":"p","paired_at":1}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":"1"}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":1.0}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":1e3}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":9223372036854775808}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":-9223372036854775809}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":1e400}])",
      R"([{"id":["a"],"name":"n","platform":"p","paired_at":1}])",
      R"([["a","n","p"]])",
      R"([["a","n","p",1,2]])",
      R"([["a","n",1,"p"]])",
      R"([["a","n","p",[1]]])",
      R"([null])",
      R"([1])",
      R"(["a"])",
      // A key given twice anywhere in an element.
      R"([{"id":"a","id":"b","name":"n","platform":"p","paired_at":1}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":1,"x":1,"x":2}])",
      R"([{"id":"a","name":"n","platform":"p","paired_at":1,"x":[{"k":1,"k":1}]}])",
      // Only whitespace after the array.
      "[] x",
      "[][]",
      "[]//",
      std::string("[]\0", 3),
      std::string("[]\0 junk", 8),
      std::string("[[\"a\0\",\"n\",\"p\",1]]", 18),
      "[" + ok + "]\n}",
      // Invalid text inside strings.
      "[[\"a\xFF\",\"n\",\"p\",1]]",
      R"([["\ud800","n","p",1]])",
      "[[\"a\nb\",\"n\",\"p\",1]]",
  };
  for (const std::string& b : bad) EXPECT_FALSE(parse_trusted_json(b)) << b;
}

TEST(TrustedJson, HostileNestingIsRefusedWithoutRecursing) {
  constexpr std::size_t kDepth = 200000;
  // The text stops right after the key x, where the array and the object already use two levels.
  // That is why the nesting that still fits is kMaxFileJsonDepth - 2.
  const std::string head = R"([{"id":"a","name":"n","platform":"p","paired_at":1,"x":)";
  // Nesting within the limit under an unknown key is accepted...
  const std::size_t fits = kMaxFileJsonDepth - 2;
  auto got = parse_trusted_json(head + std::string(fits, '[') + std::string(fits, ']') + "}]");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  // ...and deeper nesting is refused, well-formed or not.
  EXPECT_FALSE(parse_trusted_json(head + std::string(fits + 1, '[') + std::string(fits + 1, ']') + "}]"));
  // With 200000 levels, a parser that calls itself once per level could run out of stack, so the
  // refusal has to come from a depth limit.
  EXPECT_FALSE(parse_trusted_json(head + std::string(kDepth, '[') + std::string(kDepth, ']') + "}]"));
  EXPECT_FALSE(parse_trusted_json(std::string(kDepth, '[')));
  // The same for objects: 50000 of them nested and never closed, since the array cases alone would
  // not show that both kinds of nesting are counted.
  std::string objects = "[{\"x\":";
  for (std::size_t i = 0; i < kDepth / 4; ++i) objects += "{\"k\":";
  EXPECT_FALSE(parse_trusted_json(objects));
}

// --- The store -------------------------------------------------------------

TEST(TrustStore, NoFileStartsEmptyAndFirstAddCreatesIt) {
  TempDir dir;
  // Neither data nor sub exists yet; the first add has to create both.
  const fs::path path = dir / "data" / "sub" / "trusted.json";
  auto store = load_trust_store(path);
  EXPECT_TRUE(store->list().empty());
  EXPECT_FALSE(store->contains(kIdA));
  EXPECT_FALSE(store->contains(""));

  const TrustedPeer a = peer(kIdA, "Pixel", 1700000000);
  ASSERT_TRUE(store->add(a));
  EXPECT_TRUE(store->contains(kIdA));
  // Compares the exact bytes, so a change in layout shows up even if the file still parses.
  EXPECT_EQ(read_file(path),
            "[\n  {\n    \"id\": \"" + kIdA +
                "\",\n    \"name\": \"Pixel\",\n    \"platform\": \"android\",\n"
                "    \"paired_at\": 1700000000\n  }\n]");
  EXPECT_EQ(only_file(dir / "data" / "sub"), "trusted.json");  // no temporary file left

  const TrustedPeer b = peer(kIdB, "Laptop", 1700000001, "windows");
  ASSERT_TRUE(store->add(b));
  EXPECT_THAT(parsed_file(path), UnorderedElementsAreArray({a, b}));
  EXPECT_EQ(only_file(dir / "data" / "sub"), "trusted.json");  // no temporary file left

  // A fresh load sees the same entries.
  EXPECT_THAT(load_trust_store(path)->list(), UnorderedElementsAreArray({a, b}));
}

// What cannot be read is moved aside, never overwritten: the next save
// writes a new file beside it.
TEST(TrustStore, UnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  const std::string entry = R"({"id":"a","name":"n","platform":"p","paired_at":1})";
  const std::vector<std::string> contents = {
      "{}",
      "[" + entry + R"(,{"id")",
      R"([{"id":"a","name":"n","paired_at":1}])",
      R"([{"id":"a","id":"a","name":"n","platform":"p","paired_at":1}])",
      R"([["a","n","p",1]] trailing)",
      "[" + entry + "]x",  // one stray byte
      // Valid, but past the size limit.
      "[" + entry + std::string(kMaxTrustFileSize, ' ') + "]",
  };
  for (const std::string& content : contents) {
    // Cut to 80 characters because the last case is longer than kMaxTrustFileSize.
    SCOPED_TRACE(content.substr(0, 80));
    TempDir dir;
    const fs::path path = dir / "trusted.json";
    write_file(path, content);
    // An older .damaged file is already there, so moving the new one aside has to replace it.
    write_file(dir / "trusted.json.damaged", "an older one");
    auto store = load_trust_store(path);
    EXPECT_TRUE(store->found_damaged());
    EXPECT_TRUE(store->list().empty());
    EXPECT_FALSE(store->contains("a"));
    EXPECT_EQ(read_file(dir / "trusted.json.damaged"), content);  // the newest kept

    // The add must write a new file with just this peer and leave the content set aside untouched,
    // as the two checks below confirm.
    ASSERT_TRUE(store->add(peer(kIdA, "n", 3)));
    EXPECT_EQ(parsed_file(path), std::vector<TrustedPeer>{peer(kIdA, "n", 3)});
    EXPECT_EQ(read_file(dir / "trusted.json.damaged"), content);
  }
}

// A FIFO never makes the start wait, a device is never read without end,
// and neither is replaced where it stands.
TEST(TrustStore, NonFilesAreNotReadButKeptAside) {
  const struct {
    const char* what;
    void (*make)(const fs::path& path);
    fs::file_type kept_as;
  } cases[] = {
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       fs::file_type::symlink},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "trusted.json";
    c.make(path);
    // Loading runs on its own thread so that a blocked open shows up as a timeout and not as a
    // hung test.
    auto loading = std::async(std::launch::async, [&] { return load_trust_store(path); });
    // Giving up on a stuck load is no way out: get() waits for it, and so does the destructor of a
    // future made by std::async. The reader has to be released first.
    if (loading.wait_for(5s) != std::future_status::ready) {
      // Lets a reader stuck on the FIFO go, so the test ends.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "loading waited on " << c.what;
    }
    auto store = loading.get();
    EXPECT_TRUE(store->list().empty());
    EXPECT_TRUE(store->found_damaged());
    // Moved aside as it was: the link itself, not what it leads to.
    EXPECT_EQ(fs::symlink_status(dir / "trusted.json.damaged").type(), c.kept_as);
    // With the odd entry moved away, the name is free and the save creates a regular file there.
    ASSERT_TRUE(store->add(peer(kIdA, "n", 3)));
    EXPECT_EQ(parsed_file(path), std::vector<TrustedPeer>{peer(kIdA, "n", 3)});
  }
}

TEST(TrustStore, AMissingFileIsNotDamaged) {
  TempDir dir;
  auto store = load_trust_store(dir / "trusted.json");
  EXPECT_FALSE(store->found_damaged());
  // Saving must not leave a .damaged file when there was nothing to keep, and the file it writes
  // must load without raising the flag.
  ASSERT_TRUE(store->add(peer(kIdA, "n", 3)));
  EXPECT_FALSE(fs::exists(dir / "trusted.json.damaged"));
  EXPECT_FALSE(load_trust_store(dir / "trusted.json")->found_damaged());
}

// A file that could not be moved aside at start is moved before the first
// save; until it can be, nothing is saved over it.
TEST(TrustStore, ADamagedFileThatCannotBeMovedAsideIsNeverOverwritten) {
  TempDir dir;
  const fs::path path = dir / "trusted.json";
  write_file(path, "[x");
  // A non-empty directory can't be replaced by a rename, so moving the damaged file to this name
  // fails.
  fs::create_directories(dir / "trusted.json.damaged" / "in the way");
  auto store = load_trust_store(path);
  EXPECT_TRUE(store->found_damaged());
  // The add is refused and also undone in memory: kIdA doesn't appear in the file written further
  // down.
  EXPECT_FALSE(store->add(peer(kIdA, "n", 3)));
  EXPECT_EQ(read_file(path), "[x");

  fs::remove_all(dir / "trusted.json.damaged");
  // The add first tries the move again, which now works, and only then writes the new file.
  ASSERT_TRUE(store->add(peer(kIdB, "m", 4)));
  EXPECT_EQ(read_file(dir / "trusted.json.damaged"), "[x");
  EXPECT_EQ(parsed_file(path), std::vector<TrustedPeer>{peer(kIdB, "m", 4)});
}

// A linked "trusted.json" (a dotfiles folder, say) is saved through its
// link: the file it leads to is replaced, the link stays.
TEST(TrustStore, SavesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "devices.json", format_trusted_json({peer(kIdA, "A", 1)}));
  const fs::path path = dir / "trusted.json";
  // The target is relative, so it is resolved from the folder that holds the link, not from the
  // working directory.
  fs::create_symlink("elsewhere/devices.json", path);
  auto store = load_trust_store(path);
  EXPECT_FALSE(store->found_damaged());
  ASSERT_TRUE(store->add(peer(kIdB, "B", 2)));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_THAT(parsed_file(dir / "elsewhere" / "devices.json"),
              UnorderedElementsAreArray({peer(kIdA, "A", 1), peer(kIdB, "B", 2)}));
}

TEST(TrustStore, LoadKeepsLaterDuplicateAndAcceptsArrayForm) {
  TempDir dir;
  write_file(dir / "trusted.json",
             R"([{"id":"x","name":"old","platform":"ios","paired_at":1},)"
             R"(["y","Tablet","android",2],)"
             R"({"id":"x","name":"new","platform":"android","paired_at":3,"note":"hi"}])");
  auto store = load_trust_store(dir / "trusted.json");
  // The later entry for x replaces the earlier one whole, including its time. So y at 2 comes
  // before x at 3; had the first entry won, x at 1 would lead the list.
  EXPECT_EQ(store->list(), (std::vector<TrustedPeer>{peer("y", "Tablet", 2),
                                                     peer("x", "new", 3, "android")}));
}

TEST(TrustStore, RepairingReplacesTheEntry) {
  TempDir dir;
  auto store = load_trust_store(dir / "trusted.json");
  ASSERT_TRUE(store->add(peer(kIdA, "Old name", 10, "ios")));
  ASSERT_TRUE(store->add(peer(kIdB, "Other", 11)));
  const TrustedPeer again = peer(kIdA, "New name", 20, "android");
  ASSERT_TRUE(store->add(again));
  // The entry takes the new time as well, 20 against 11, and so moves behind kIdB.
  EXPECT_EQ(store->list(), (std::vector<TrustedPeer>{peer(kIdB, "Other", 11), again}));
  EXPECT_THAT(parsed_file(dir / "trusted.json"),
              UnorderedElementsAreArray({peer(kIdB, "Other", 11), again}));
}

TEST(TrustStore, RemoveRewritesTheFileEvenForUnknownIds) {
  TempDir dir;
  const fs::path path = dir / "trusted.json";
  auto store = load_trust_store(path);
  ASSERT_TRUE(store->add(peer(kIdA, "A", 1)));

  // The file is changed behind the store's back. Removing an id the store doesn't hold still
  // saves, and the save writes the list from memory, so the scribble is replaced.
  write_file(path, "scribbled over");
  ASSERT_TRUE(store->remove(kIdB));
  EXPECT_EQ(parsed_file(path), std::vector<TrustedPeer>{peer(kIdA, "A", 1)});

  ASSERT_TRUE(store->remove(kIdA));
  EXPECT_FALSE(store->contains(kIdA));
  // Removing the last peer leaves a file with an empty array; the file itself is not deleted.
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_FALSE(fs::exists(dir / "trusted.tmp"));
}

TEST(TrustStore, ListIsSortedByPairedAtOldestFirst) {
  TempDir dir;
  auto store = load_trust_store(dir / "trusted.json");
  // Added out of order, with a negative time and a tie: a and e both have 10. Their order is left
  // open, so only the times and the two outer ids are checked.
  for (auto [id, at] : std::vector<std::pair<std::string, std::int64_t>>{
           {"c", 30}, {"a", 10}, {"d", -4}, {"b", 20}, {"e", 10}}) {
    ASSERT_TRUE(store->add(peer(id, id, at)));
  }
  std::vector<std::int64_t> times;
  std::vector<std::string> ids;
  for (const TrustedPeer& p : store->list()) {
    times.push_back(p.paired_at);
    ids.push_back(p.id);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{-4, 10, 10, 20, 30}));
  EXPECT_EQ(ids.front(), "d");
  EXPECT_EQ(ids.back(), "c");
}

// A failed add leaves memory as the file has it (a device must not be trusted
// for this run only); a failed remove keeps the device forgotten.
TEST(TrustStore, SaveFailureIsReportedAndUndoesAnAdd) {
  struct Case {
    const char* what;
    // Prepares `dir` and returns the path of the store.
    fs::path (*setup)(const fs::path& dir);
  };
  // The cases block a save at different points: the folder can't be made, the temporary file can't
  // be opened, or the finished file can't take its final name.
  const Case cases[] = {
      {"parent is a regular file",
       [](const fs::path& dir) {
         write_file(dir / "file", "x");
         return dir / "file" / "trusted.json";
       }},
      {"temporary file cannot be created",
       [](const fs::path& dir) {
         write_file(dir / "trusted.json", "[]");
         // A directory in place of the temporary file can't be opened for writing.
         fs::create_directory(dir / "trusted.tmp");
         return dir / "trusted.json";
       }},
      {"rename over a non-empty directory",
       [](const fs::path& dir) {
         fs::create_directories(dir / "trusted.json" / "inside");
         return dir / "trusted.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = c.setup(dir.path());
    // Only the case with trusted.tmp has a regular file here, holding "[]". For the other two
    // there is no content to compare.
    const std::string before = fs::is_regular_file(path) ? read_file(path) : "";
    // Loaded from a readable file: what is in the way now came later.
    auto store = std::make_shared<TrustStore>(path);

    auto added = store->add(peer(kIdA, "A", 1));
    ASSERT_FALSE(added);
    // The result carries an error that is itself set, so the caller learns a cause and not just
    // that the add failed.
    EXPECT_TRUE(added.error());
    EXPECT_FALSE(store->contains(kIdA));
    EXPECT_TRUE(store->list().empty());
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read_file(path), before);
    }
  }
}

TEST(TrustStore, FailedRepairingKeepsTheOldEntryAndFailedRemoveForgets) {
  TempDir dir;
  const fs::path path = dir / "trusted.json";
  auto store = load_trust_store(path);
  ASSERT_TRUE(store->add(peer(kIdA, "A", 1)));
  ASSERT_TRUE(store->add(peer(kIdB, "B", 2)));
  fs::create_directory(dir / "trusted.tmp");  // every save fails from here on

  // Undoing a failed replacement means putting the old entry back with its old name and time.
  // Merely dropping the new one would lose kIdA altogether.
  EXPECT_FALSE(store->add(peer(kIdA, "A renamed", 3)));
  EXPECT_EQ(store->list(), (std::vector<TrustedPeer>{peer(kIdA, "A", 1), peer(kIdB, "B", 2)}));

  // The false result reports the failed save, not a failed removal: the entry is already gone from
  // memory.
  EXPECT_FALSE(store->remove(kIdA));
  EXPECT_FALSE(store->contains(kIdA));

  // The next successful save writes the whole current state.
  fs::remove(dir / "trusted.tmp");
  // Adding C writes the whole list, and that is also what finally takes kIdA out of the file.
  ASSERT_TRUE(store->add(peer(kIdC, "C", 4)));
  EXPECT_THAT(parsed_file(path), UnorderedElementsAreArray({peer(kIdB, "B", 2), peer(kIdC, "C", 4)}));
}

TEST(TrustStore, NewTrustedPeerIsStampedNow) {
  // The clock is read before and after the call, and the stamp must lie between. Equal values are
  // allowed, since all three usually fall in the same second.
  const std::int64_t before = std::time(nullptr);
  const TrustedPeer p = new_trusted_peer(kIdA, "Phone", "ios");
  const std::int64_t after = std::time(nullptr);
  EXPECT_EQ(p.id, kIdA);
  EXPECT_EQ(p.name, "Phone");
  EXPECT_EQ(p.platform, "ios");
  EXPECT_GE(p.paired_at, before);
  EXPECT_LE(p.paired_at, after);
}

TEST(TrustStore, ParallelAddsAndRemovesLeaveFileMatchingMemory) {
  TempDir dir;
  const fs::path path = dir / "trusted.json";
  auto store = load_trust_store(path);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number makes each id unique, "2-7" for example, so no thread touches an entry
        // of another and each expectation below holds whatever the others do.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->add(peer(id, "n", i)));
        EXPECT_TRUE(store->contains(id));
        // Odd entries are removed again, so the even ones are what remains.
        if (i % 2 == 1) {
          EXPECT_TRUE(store->remove(id));
        }
        // Removing an absent id changes nothing in memory but still saves, which adds more writes
        // for the threads to compete over.
        EXPECT_TRUE(store->remove("absent-" + id));
        // Holds for each thread on its own: its entry for i = 0 is added first and never removed.
        EXPECT_FALSE(store->list().empty());
      }
    });
  }
  for (auto& th : threads) th.join();

  // Ten even values of i for each of four threads, 40 entries in all.
  std::vector<TrustedPeer> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; i += 2) {
      expected.push_back(peer(std::to_string(t) + "-" + std::to_string(i), "n", i));
    }
  }
  const std::vector<TrustedPeer> in_memory = store->list();
  // Compared without order because every paired_at value occurs once per thread, and so four
  // times.
  EXPECT_THAT(in_memory, UnorderedElementsAreArray(expected));
  // This needs saves to reach the disk in the same order as the changes in memory. If an older
  // list were written last, the file would miss the newest change.
  EXPECT_THAT(parsed_file(path), UnorderedElementsAreArray(in_memory));
  EXPECT_THAT(load_trust_store(path)->list(), UnorderedElementsAreArray(in_memory));
  EXPECT_FALSE(fs::exists(dir / "trusted.tmp"));
}

}  // namespace
}  // namespace tavo
