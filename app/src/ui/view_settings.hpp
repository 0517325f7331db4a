// What the Settings, How to use and About pages show, and the status texts
// for a desktop service that is missing or failed.
//
// Like every view_*.hpp, this is pure functions of their arguments (no
// toolkit, no backend calls, no clock of its own), tested without a window;
// the drawing code only draws what they return.
//
// Thread safety: all functions are reentrant; none keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"
#include "ui/text.hpp"

namespace tavo::app::ui {

// ---- Settings, How to use and About ----------------------------------------

// The product's own addresses, in one place. The reserved "example" domain
// stands until the product has a web site of its own.
inline constexpr char kWebSite[] = "https://tavo.example/";
inline constexpr char kDownloadUrl[] = "https://tavo.example/#download";
inline constexpr char kContactEmail[] = "hello@tavo.example";
inline constexpr char kContactMailto[] = "mailto:hello@tavo.example";
inline constexpr char kCreditLine[] = "Made by the Tavo team.";

// The "Received files" row's description: the save folder with "~" for
// home, cut to 56 characters.
std::string save_folder_text(const std::filesystem::path& save_dir, const std::filesystem::path& home);
// The status after the start-at-sign-in switch could not be changed.
std::string autostart_error_status(std::string_view description);
// Whether the page writes its copy of the settings back this frame: the
// folder was changed, or a clipboard switch differs from the value the frame
// started with.
bool settings_changed(const Settings& copy, bool folder_changed, bool initial_send, bool initial_receive);
// A setting row's text column: the available width less 150, at least 200.
float setting_text_width(float available_width);

struct TitledText {
  std::string_view title;
  std::string_view description;
  bool operator==(const TitledText&) const = default;
};
// The "Get Tavo on your other devices" rows, top to bottom.
std::vector<TitledText> other_platform_rows();

// "Tavo · Version 1.0.1".
std::string about_title();
// "This PC: <name> · port <port>".
std::string this_pc_line(std::string_view device_name, std::uint16_t port);

struct HelpSection {
  std::string title;
  std::vector<std::string> paragraphs;
  bool operator==(const HelpSection&) const = default;
};
// The How to use page's subtitle, naming this kind of PC.
std::string help_subtitle();
// The six sections in order, in this desktop's words; the firewall advice
// names `port` (the default port when 0: not listening yet).
std::vector<HelpSection> help_sections(std::uint16_t port);
inline constexpr char kHelpClosingLine[] =
    "Everything stays between your own devices on your Wi-Fi, encrypted. There are no accounts and no servers.";

// ---- The desktop services ----------------------------------------------------

// The status texts for a desktop service that is missing or failed.
inline constexpr char kNoFileManager[] = "Couldn't show the file in its folder.";
inline constexpr char kNoFileOpener[] = "Couldn't open the file.";
inline constexpr char kNoBrowser[] = "Couldn't open the web browser.";
inline constexpr char kNoMailProgram[] = "Couldn't open the e-mail program.";
inline constexpr char kNoFolderChooser[] = "Couldn't open the folder chooser.";
// kNoFolderChooser, followed by the chooser's reason when it gave one.
std::string folder_chooser_error_status(std::string_view reason);
// The folder chooser's title.
inline constexpr char kSaveFolderChooserTitle[] = "Received files";

}  // namespace tavo::app::ui
