// Start at sign-in: the autostart entry on real files.
#include <gtest/gtest.h>

#include <map>

#include "platform/autostart.hpp"
#include "temp_dir.hpp"

namespace tavo::platform {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string exec_line(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  const auto end = entry.find('\n', at + 1);
  return entry.substr(at + 6, end - at - 6);
}

TEST(AutostartEntry, QuotesTheProgramPathAsDesktopEntriesRequire) {
  struct Case {
    std::string path;
    std::string exec;  // as it stands in the file
  };
  // Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash, `%` is
  // doubled, and the file's own string escaping doubles every backslash.
  const std::vector<Case> cases = {
      {"/usr/bin/tavo", R"("/usr/bin/tavo" --background)"},
      {"/home/me/My Apps/tavo", R"("/home/me/My Apps/tavo" --background)"},
      {"/opt/a\"b/tavo", R"("/opt/a\\"b/tavo" --background)"},
      {"/opt/$HOME/`x`/tavo", R"("/opt/\\$HOME/\\`x\\`/tavo" --background)"},
      {"/opt/back\\slash/tavo", R"("/opt/back\\\\slash/tavo" --background)"},
      {"/opt/100%/tavo", R"("/opt/100%%/tavo" --background)"},
      {"/opt/Ünïcödé/tavo", R"("/opt/Ünïcödé/tavo" --background)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = autostart_entry_text(c.path);
    ASSERT_TRUE(text);
    EXPECT_EQ(exec_line(*text), c.exec);
  }
  EXPECT_FALSE(autostart_entry_text("/opt/two\nlines/tavo"));
  EXPECT_FALSE(autostart_entry_text("/opt/tab\there/tavo"));

  auto text = autostart_entry_text("/usr/bin/tavo");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));
  for (const char* line : {"\nType=Application\n", "\nName=Tavo\n", "\nIcon=tavo\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
}

TEST(Autostart, OnWritesTheEntryAndOffRemovesIt) {
  test::TempDir dir;
  const auto env = env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}, {"HOME", (dir / "home").string()}});
  const auto entry = dir / "config" / "autostart" / "tavo.desktop";
  EXPECT_EQ(autostart_entry_path(env), entry);
  EXPECT_FALSE(autostart_enabled(env));

  ASSERT_TRUE(set_autostart_for(true, "/opt/My Apps/tavo", env));
  EXPECT_TRUE(autostart_enabled(env));
  EXPECT_EQ(test::read_file(entry), *autostart_entry_text("/opt/My Apps/tavo"));
  // Nothing but the entry: the atomic write leaves no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()),
                          std::filesystem::directory_iterator{}),
            1);

  ASSERT_TRUE(set_autostart_for(false, "/opt/My Apps/tavo", env));
  EXPECT_FALSE(autostart_enabled(env));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Off when already off succeeds.
  EXPECT_TRUE(set_autostart_for(false, "/opt/My Apps/tavo", env));

  // Without XDG_CONFIG_HOME the entry goes under ~/.config.
  const auto home_env = env_of({{"HOME", (dir / "home").string()}});
  EXPECT_EQ(autostart_entry_path(home_env), dir / "home" / ".config" / "autostart" / "tavo.desktop");
}

TEST(Autostart, FailuresAreReportedAndChangeNothing) {
  test::TempDir dir;
  // A config "folder" that is a file: the entry cannot be written.
  test::write_file(dir / "config", "not a folder");
  const auto env = env_of({{"XDG_CONFIG_HOME", (dir / "config").string()}});
  auto on = set_autostart_for(true, "/usr/bin/tavo", env);
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().find("Not a directory"), std::string::npos) << on.error();
  EXPECT_FALSE(autostart_enabled(env));

  auto odd = set_autostart_for(true, "/opt/new\nline/tavo", env_of({{"XDG_CONFIG_HOME", (dir / "ok").string()}}));
  ASSERT_FALSE(odd);
  EXPECT_FALSE(std::filesystem::exists(dir / "ok" / "autostart" / "tavo.desktop"));

  // An entry that cannot be removed (here a folder stands in its place) is
  // an error, not a quiet success, so the switch goes back to on.
  const auto stuck_env = env_of({{"XDG_CONFIG_HOME", (dir / "stuck").string()}});
  std::filesystem::create_directories(dir / "stuck" / "autostart" / "tavo.desktop" / "inner");
  auto off = set_autostart_for(false, "/usr/bin/tavo", stuck_env);
  ASSERT_FALSE(off);
  EXPECT_TRUE(autostart_enabled(stuck_env));

  EXPECT_FALSE(autostart_enabled(env_of({})));
}

}  // namespace
}  // namespace tavo::platform
