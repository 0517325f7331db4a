// Native file and folder choosers. The user-interface thread asks and goes
// on drawing; the answer arrives later, on the desktop-services thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavo::platform {

class DesktopThread;

// What a native chooser gave back: the chosen paths (none when the user
// cancelled), or why no chooser could be shown.
struct DialogResult {
  std::vector<std::filesystem::path> paths;
  std::string error;  // empty unless the chooser could not be shown
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // A native multi-file open dialog titled `title`. Returns at once; `done`
  // runs later on the desktop thread, exactly once.
  virtual void choose_files(std::string title, std::function<void(DialogResult)> done) = 0;
  // A native folder chooser titled `title`, opened in `start` when it
  // exists. `done` gets at most one path.
  virtual void choose_folder(std::string title, std::filesystem::path start,
                             std::function<void(DialogResult)> done) = 0;
  // True while one of its choosers is open (the window then ignores a
  // second click instead of stacking choosers).
  virtual bool busy() const = 0;
};

std::unique_ptr<FileDialogs> make_file_dialogs(DesktopThread& desktop);

}  // namespace tavo::platform
