// Hands files and links to the desktop: a file to its default application,
// a file to the file manager (selected in its folder), a link to the
// browser or the mail program.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tavo::platform {

class DesktopThread;

class Opener {
 public:
  virtual ~Opener() = default;
  // Each returns at once; a failure reaches the `failed` callback given to
  // make_opener as a status text for the user, from any thread.
  virtual void open_file(std::filesystem::path file) = 0;  // its default application
  virtual void open_url(std::string url) = 0;               // https:// and mailto: only
  virtual void reveal(std::filesystem::path file) = 0;     // file manager, the file selected
};

std::unique_ptr<Opener> make_opener(DesktopThread& desktop, std::function<void(std::string)> failed);

}  // namespace tavo::platform
