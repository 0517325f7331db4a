#include "tavo/file_naming.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(SanitizeFileName, Examples) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\a<b>.txt", "a_b_.txt"},
      {"con.txt", "_con.txt"},
      {"COM10.txt", "COM10.txt"},
      {"...", "file"},
      {" .hidden ", "hidden"},
      {"report.  ", "report"},
      {"", "file"},
      {"photo.jpg", "photo.jpg"},
      {"a:b\"c|d?e*f", "a_b_c_d_e_f"},
      {"dir/", "dir"},              // trailing separators do not empty the name
      {"a\tb\x7f" "c", "abc"},      // controls go, including DEL
      {"a\xc2\x85" "b", "ab"},      // U+0085, a C1 control
      {"photo\xe2\x80\xaegpj.exe", "photogpj.exe"},  // U+202E would show it as "photoexe.jpg"
      {"\xe2\x81\xa6" "a\xe2\x80\xaa" "b\xe2\x81\xa9.txt", "ab.txt"},  // isolates and embeddings
      {"\x1b[2Jx.txt", "[2Jx.txt"},  // an escape sequence loses its escape
      {"\xe3\x80\x80name\xc2\xa0", "name"},  // ideographic space, no-break space
      {"LPT1", "_LPT1"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"aux1.txt", "aux1.txt"},
      {"COM0", "COM0"},
      {"Con .txt", "Con .txt"},      // stem is "CON ", not a device name
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, KeepsFirst200ScalarValues) {
  EXPECT_EQ(sanitize_file_name(std::string(300, 'a')), std::string(200, 'a'));
  // Counted in scalar values, not bytes: 300 two-byte "é" keep 200 of them.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  const std::string out = sanitize_file_name(accents);
  EXPECT_EQ(out.size(), 400u);
  EXPECT_EQ(scalar_count(out), 200u);
  // The device-name prefix counts toward the limit.
  EXPECT_EQ(sanitize_file_name("con." + std::string(300, 'x')),
            "_con." + std::string(195, 'x'));
}

TEST(SanitizeFileName, HostileNamesStayInTheFolder) {
  const std::string hostile[] = {
      "..", ".", "/", "\\", "a/../..", "../", "..\\..\\", "C:\\Windows\\System32\\",
      "\\\\server\\share\\..", "/etc/..", std::string("..\0/..", 6), std::string(5, '\0'),
      " . ", "\t..\n", ". . .", "\xc2\xa0..\xc2\xa0",
  };
  for (const std::string& in : hostile) {
    const std::string out = sanitize_file_name(in);
    EXPECT_FALSE(out.empty()) << in;
    EXPECT_NE(out, ".") << in;
    EXPECT_NE(out, "..") << in;
    EXPECT_EQ(out.find_first_of(std::string("/\\\0", 3)), std::string::npos) << in;
    EXPECT_NE(out.front(), '.') << in;
    // Joined to a folder it names an entry of that very folder.
    const fs::path joined = fs::path("/save") / path_from_utf8(out);
    EXPECT_EQ(joined.parent_path(), fs::path("/save")) << in;
    EXPECT_EQ(joined.lexically_normal(), joined) << in;
  }
  EXPECT_EQ(sanitize_file_name("a/../.."), "file");
  EXPECT_EQ(sanitize_file_name("C:\\Windows\\System32\\"), "System32");
  EXPECT_EQ(sanitize_file_name("C:"), "C_");
  EXPECT_EQ(sanitize_file_name("\\\\?\\C:\\evil.exe"), "evil.exe");
}

TEST(SanitizeFileName, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xc3", fffd},                          // truncated sequence
      {"\xc3/x", "x"},                         // the "/" still separates
      {"\xe2\x82" "b", fffd + "b"},            // one maximal subpart, one replacement
      {"\xc0\xaf.txt", fffd + fffd + ".txt"},  // overlong "/" is not a separator
      {"\xed\xa0\x80", fffd + fffd + fffd},    // encoded surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"x\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80"},       // valid 4-byte sequence kept
      {"\xc2\x80" "a", "a"},                   // valid U+0080 is a control
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(MimeForPath, Table) {
  struct Case {
    std::string path, mime;
  };
  const Case cases[] = {
      {"Song.MP3", "audio/mpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"/home/u/docs/Report.PDF", "application/pdf"},
      {"x.jpeg", "image/jpeg"},
      {"x.JPG", "image/jpeg"},
      {"notes.md", "text/plain"},
      {"page.htm", "text/html"},
      {"sheet.xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"letter.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"clip.mov", "video/quicktime"},
      {".png", "application/octet-stream"},  // a leading dot starts no extension
      {"a.b.png", "image/png"},
      {"trailing.", "application/octet-stream"},
      {"x.pdf ", "application/octet-stream"},  // the match is exact
      {"dir.png/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(SplitExtension, Table) {
  struct Case {
    std::string name, stem, ext;
  };
  const Case cases[] = {
      {"a.tar.gz", "a", ".tar.gz"},
      {".tar.gz", ".tar", ".gz"},
      {"build1.2.3", "build1.2", ".3"},
      {"photo.jpeg2000x", "photo.jpeg2000x", ""},
      {"photo.jpeg2000", "photo", ".jpeg2000"},
      {"backup.TAR.GZ", "backup", ".TAR.GZ"},
      {"x.Tar.Bz2", "x", ".Tar.Bz2"},
      {"x.tar.xz", "x", ".tar.xz"},
      {"x.tar.zst", "x", ".tar.zst"},
      {"x.tar.lz", "x", ".tar.lz"},
      {"x.tgz", "x", ".tgz"},
      {"notes.final version", "notes.final version", ""},
      {".profile", ".profile", ""},
      {"README", "README", ""},
      {"a.", "a.", ""},
      {"a.b-c", "a.b-c", ""},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9", ".txt"},
      {"x.t\xc3\xa4r", "x.t\xc3\xa4r", ""},  // only ASCII letters and digits
      // Non-ASCII before the compound extension; U+0130 lower-cases to two
      // scalar values, which must not shift the cut.
      {"\xc4\xb0.tar.gz", "\xc4\xb0", ".tar.gz"},
      {"\xc4\xb0\xc4\xb0.TAR.XZ", "\xc4\xb0\xc4\xb0", ".TAR.XZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_extension(c.name), (NameParts{c.stem, c.ext})) << c.name;
  }
}

TEST(StripCopyCounter, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"x (12)", "x"},     {"x ()", "x ()"},           {"x (1a)", "x (1a)"},
      {"x (1) (2)", "x (1)"}, {"x(1)", "x(1)"},        {"x (1)a", "x (1)a"},
      {"x (1))", "x (1))"}, {" (3)", ""},              {"photo (1)", "photo"},
      {"x (-1)", "x (-1)"}, {"x (\xd9\xa1)", "x (\xd9\xa1)"},  // Arabic-Indic digit
  };
  for (const Case& c : cases) EXPECT_EQ(strip_copy_counter(c.in), c.out) << c.in;
}

class UniquePath : public ::testing::Test {
 protected:
  void touch(const std::string& name) { test::write_file(dir_ / name, "x"); }
  std::string pick(const std::string& name) {
    const fs::path p = unique_path(dir_.path(), name);
    EXPECT_EQ(p.parent_path(), dir_.path());
    return p.filename().string();
  }
  test::TempDir dir_;
};

TEST_F(UniquePath, Numbering) {
  EXPECT_EQ(pick("photo.jpg"), "photo.jpg");
  touch("photo.jpg");
  EXPECT_EQ(pick("photo.jpg"), "photo (1).jpg");
  touch("photo (1).jpg");
  EXPECT_EQ(pick("photo.jpg"), "photo (2).jpg");
  // The offered counter is stripped and numbering restarts at 1.
  EXPECT_EQ(pick("photo (1).jpg"), "photo (2).jpg");
  touch("photo (2).jpg");
  EXPECT_EQ(pick("photo (1).jpg"), "photo (3).jpg");

  touch("backup.TAR.GZ");
  EXPECT_EQ(pick("backup.TAR.GZ"), "backup (1).TAR.GZ");
  touch("notes.final version");
  EXPECT_EQ(pick("notes.final version"), "notes.final version (1)");
  touch(".profile");
  EXPECT_EQ(pick(".profile"), ".profile (1)");
  touch("README");
  EXPECT_EQ(pick("README"), "README (1)");
}

TEST_F(UniquePath, AnyEntryCountsAsTaken) {
  fs::create_directory(dir_ / "folder.zip");
  EXPECT_EQ(pick("folder.zip"), "folder (1).zip");
  // A link that points nowhere still occupies its name.
  fs::create_symlink(dir_ / "missing", dir_ / "link.txt");
  EXPECT_EQ(pick("link.txt"), "link (1).txt");
}

TEST_F(UniquePath, UncheckableNameIsReturnedInsteadOfSearchingForever) {
  // The "folder" is a file: every candidate fails to stat.
  touch("plain");
  const fs::path p = unique_path(dir_ / "plain", "a.txt");
  EXPECT_EQ(p, dir_ / "plain" / "a.txt");
}

// Sanitized names may hold 200 characters of up to four bytes each; the
// file system takes 255 bytes, counter included.
TEST_F(UniquePath, LongNamesAreCutAtACharacterBoundaryKeepingTheExtension) {
  const std::string e_acute = "\xc3\xa9";
  const std::string euro = "\xe2\x82\xac";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, first, second;
  };
  const Case cases[] = {
      {repeat(e_acute, 200) + ".txt", repeat(e_acute, 125) + ".txt", repeat(e_acute, 123) + " (1).txt"},
      {repeat(euro, 200) + ".tar.gz", repeat(euro, 82) + ".tar.gz", repeat(euro, 81) + " (1).tar.gz"},
      {std::string(255, 'a'), std::string(255, 'a'), std::string(251, 'a') + " (1)"},
      {"x" + repeat(e_acute, 199), "x" + repeat(e_acute, 127), "x" + repeat(e_acute, 125) + " (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string first = pick(c.name);
    EXPECT_EQ(first, c.first);
    touch(first);
    const std::string second = pick(c.name);
    EXPECT_EQ(second, c.second);
    EXPECT_LE(second.size(), kMaxNameBytes);
    touch(second);
  }
  EXPECT_EQ(fit_name_bytes("short.txt"), "short.txt");
}

TEST(PartialFileName, Form) {
  const std::string a = new_partial_file_name();
  ASSERT_EQ(a.size(), 1u + 36u + 10u);
  EXPECT_EQ(a.front(), '.');
  EXPECT_TRUE(a.ends_with(".tavo-part"));
  EXPECT_EQ(a[15], '4');  // UUID version nibble
  EXPECT_NE(a, new_partial_file_name());
  // No offered name can ever be taken for a partial file.
  EXPECT_NE(sanitize_file_name(a).front(), '.');
}

}  // namespace
}  // namespace tavo
