// The desktop's own file and folder choosers. They never block the caller:
// a request returns at once and its answer arrives later on the desktop
// thread, so the window keeps drawing while a chooser is open.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_thread.hpp"

namespace tavo::platform {

// What a native chooser gave back: the chosen paths (none when the user
// cancelled), or why no chooser could be shown.
struct DialogResult {
  std::vector<std::filesystem::path> paths;
  std::string error;  // empty unless the chooser could not be shown
};

// Thread safety: every member may be called from any thread. `done` runs on
// the desktop thread, exactly once per request, after busy() has become
// false again (so it may open the next chooser), with two exceptions: when
// the desktop thread has stopped, `done` runs at once on the caller's
// thread with an error; and a request still open when the FileDialogs is
// destroyed is closed without `done` running.
//
// One chooser at a time: a request made while one is open ends at once as
// if the user had cancelled it (no paths, no error), and the open chooser
// stays as it is.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // A native multi-file open dialog titled `title`. Returns at once; `done` runs
  // later on the desktop thread, exactly once.
  virtual void choose_files(std::string title, std::function<void(DialogResult)> done) = 0;
  // A native folder chooser titled `title`, opened in `start` when it exists.
  // `done` gets at most one path. (Where `start` is gone, the chooser opens
  // in its nearest folder that exists, else the home folder.)
  virtual void choose_folder(std::string title, std::filesystem::path start,
                             std::function<void(DialogResult)> done) = 0;
  // True while one of its choosers is open (the window then ignores a second
  // click instead of stacking choosers). True from the moment a request is
  // made, until just before its `done` runs.
  virtual bool busy() const = 0;
};

// Choosers shown by GTK on `desktop`. Paths are local files as the
// filesystem names them (names that are not UTF-8 come back unchanged).
// Errors (in DialogResult::error): no display to show a chooser on, or a
// desktop thread that does not run GLib's default context (GTK needs it).
// REQUIRES: `desktop` outlives the returned FileDialogs.
std::unique_ptr<FileDialogs> make_file_dialogs(DesktopThread& desktop);

}  // namespace tavo::platform
