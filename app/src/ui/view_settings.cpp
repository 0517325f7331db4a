/*
 * Assembles the wording and a few layout decisions for the settings, help and about pages by
 * joining fixed English text with values from the caller. What differs between desktops, such as
 * the PC's label, the default save folder, the network menu and the firewall advice, comes from
 * the platform namespace, so one help text serves each build. The device name and the folder
 * chooser's reason go through repair_utf8 before they are joined. Results are built afresh on each
 * call and no call depends on an earlier one.
 */
#include "ui/view_settings.hpp"

#include "platform/local_platform.hpp"
#include "tavo/utf8.hpp"
#include "tavo/version.hpp"

namespace tavo::app::ui {

// ---- Settings, How to use and About ----------------------------------------

std::string save_folder_text(const std::filesystem::path& save_dir, const std::filesystem::path& home) {
  // The home folder is shortened to "~" before the cut, so the characters saved there leave room
  // for more of the path. The limit of 56 includes the ellipsis: a longer text keeps its first 55
  // characters.
  return truncate_chars(display_path(save_dir, home), 56);
}

std::string autostart_error_status(std::string_view description) {
  return "Couldn't change startup: " + std::string(description);
}

bool settings_changed(const Settings& copy, bool folder_changed, bool initial_send, bool initial_receive) {
  // The switches are compared with their values at the start of the frame, so one that ends the
  // frame where it began causes no write. The folder has no earlier value to compare here and
  // needs its own flag. A change to another field of the copy does not count.
  return folder_changed || copy.send_clipboard != initial_send || copy.receive_clipboard != initial_receive;
}

// The floor takes over below a width of 350: 500 gives 350, while 300 gives 200 rather than 150.
float setting_text_width(float available_width) { return std::max(available_width - 150.0f, 200.0f); }

std::vector<TitledText> other_platform_rows() {
  // TitledText holds views, which stay valid after the return because they point at string
  // literals. A text computed here would leave them dangling.
  return {{"Tavo for Mac", "macOS 14 or later"},
          {"Tavo for iPhone and iPad", "iOS 17 or later"},
          {"Tavo for Android", "Android 10 or later"}};
}

std::string about_title() { return std::string("Tavo · Version ") + kAppVersion; }

std::string this_pc_line(std::string_view device_name, std::uint16_t port) {
  // The port is printed as given, so 0 appears as "port 0"; help_sections, by contrast,
  // substitutes the default.
  return "This PC: " + repair_utf8(device_name) + " · port " + std::to_string(port);
}

std::string help_subtitle() {
  return std::string("Your Mac, ") + platform::kPlatformLabel + ", iPhone and Android phone, working together";
}

std::vector<HelpSection> help_sections(std::uint16_t port) {
  // Replaced before the list is built because two paragraphs use the port: the firewall advice
  // under pairing and the new network advice under hotspots.
  if (port == 0) port = DEFAULT_LISTEN_PORT;
  // Adjacent literals merge into one paragraph and a comma starts the next, so a lost comma
  // silently joins two paragraphs. Merging happens before any +, which is why a whole run of
  // literals can be followed by a platform text. The std::string wrappers give + a string operand
  // where a literal would otherwise meet a platform constant.
  return {
      {"Pair a device (once)",
       {"Put this PC and the other device on the same Wi-Fi and open Tavo on both.",
        "Here, click Add device on the Devices page. A QR code and a six-digit code appear.",
        "On an iPhone or Android phone tap Add device (+) → Scan a code and point the camera at the QR code. "
        "Can’t scan? Choose Enter a code and type the six digits. A code works for two minutes and allows "
        "three tries.",
        "A Mac and this PC can’t be paired with each other (computers can’t scan or enter codes); pair each of "
        "them with a phone.",
        platform::firewall_advice(port),
        "After that, devices reconnect by themselves whenever they’re on the same network."}},
      {"Copy here, paste there",
       {"Copy text, a link or an image on this PC, then paste on a paired device — and the other way round.",
        "iPhones send what they copied when you open Tavo. Android sends it when you open Tavo, or with its "
        "Quick Settings tile, the notification button or Share → Send with Tavo.",
        "Turn sharing off any time in Settings: “Send what I copy” and “Put what my devices copy on this PC”."}},
      {"Send and receive files",
       {"To send: click Send files on a device, drop files on the Tavo window, or use Choose files on the "
        "Devices page. The other device asks to accept.",
        std::string("To receive: click Accept on the banner or the Transfers page. Files are saved in ") +
            platform::kDefaultSaveFolderText + " (you can change the folder in Settings).",
        "If the connection drops, the transfer continues by itself when it’s back."}},
      {"Several devices connected",
       {"What you copy goes to all your connected devices. To stop one device receiving it, click Options on "
        "its row and turn off “Share my clipboard with this device”. It can still send to you.",
        "Click the star on a device to make it a favorite: it is listed first and preselected when you send "
        "files.",
        "When you drop or choose files and more than one device is connected, tick the devices you want (you "
        "can pick several) and click Send. With only one device connected, files go straight to it."}},
      {"No Wi-Fi? Use a phone hotspot",
       {"Away from your router? Turn on a phone’s hotspot: on an iPhone open Settings → Personal Hotspot → "
        "Allow Others to Join; on Android open Settings → Connections → Mobile Hotspot (the name varies by "
        "phone).",
        std::string("Join this PC (and your other devices) to that hotspot’s Wi-Fi from ") +
            platform::kNetworkMenuPlace + ".",
        "Open Tavo on each device. They find each other like on any Wi-Fi, and Tavo only talks between your "
        "own devices, so it doesn’t use mobile data. If one isn’t found, close and reopen Tavo, or pair again "
        "with the six-digit code. " +
            platform::new_network_advice(port)}},
      {"If something doesn’t work",
       {"“Not nearby”: keep Tavo running (turn on “Start Tavo when I sign in” in Settings) and both devices on "
        "the same Wi-Fi. An iPhone must have Tavo open on screen.",
        "Guest networks, VPNs and routers with “client isolation” stop devices from seeing each other. Use the "
        "same normal Wi-Fi without a VPN.",
        "Closing the window keeps Tavo running in the tray; use the tray icon to open it again.",
        "Still stuck: remove the device here, remove this PC in the other device’s Tavo, and pair again."}},
  };
}

// ---- The desktop services ----------------------------------------------------

std::string folder_chooser_error_status(std::string_view reason) {
  std::string text = kNoFolderChooser;
  if (!reason.empty()) {
    // Removes one byte, so kNoFolderChooser has to keep ending in a plain ".". The reason "timed
    // out" gives "Couldn't open the folder chooser: timed out"; with no reason the sentence keeps
    // its full stop.
    text.pop_back();  // the full stop
    text += ": ";
    text += repair_utf8(reason);
  }
  return text;
}

}  // namespace tavo::app::ui
