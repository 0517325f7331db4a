// Hands files and links to the desktop: a file to its default application,
// a link to the web browser or e-mail program, a file to the file manager
// with the file selected. None of it waits: the desktop answers later, and
// only a failure comes back, as a short text for the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop_thread.hpp"

namespace tavo::platform {

struct OpenerOptions {
  // How long reveal() waits for the file manager to answer before it opens
  // the containing folder instead.
  std::chrono::milliseconds reveal_timeout{3000};
};

// Thread safety: every member may be called from any thread. `failed` (given
// to make_opener) runs on a thread of the Opener's own, one text at a time,
// never inside the call that caused it, and never after the Opener's
// destructor has returned. The texts:
//   "Couldn't open <file name>: <reason>"
//   "Couldn't show <file name> in its folder: <reason>"
//   "Couldn't open <url>: <reason>"
class Opener {
 public:
  virtual ~Opener() = default;
  // Each returns at once; a failure reaches the `failed` callback given to
  // make_opener as a status text for the user, from any thread.
  virtual void open_file(std::filesystem::path file) = 0;   // its default application
  virtual void open_url(std::string url) = 0;                // https:// and mailto: only
  virtual void reveal(std::filesystem::path file) = 0;      // file manager, the file selected
};

// Opens through xdg-open (run with an argument vector, never a shell) and
// reveals through the session bus's org.freedesktop.FileManager1, falling
// back to opening the folder. A program still running when the Opener is
// destroyed is no longer waited for (its status is not reported).
// REQUIRES: `desktop` outlives the returned Opener.
std::unique_ptr<Opener> make_opener(DesktopThread& desktop, std::function<void(std::string)> failed);
std::unique_ptr<Opener> make_opener(DesktopThread& desktop, std::function<void(std::string)> failed,
                                    OpenerOptions options);

}  // namespace tavo::platform
