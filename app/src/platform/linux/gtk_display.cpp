// GTK initialises once per process and cannot be undone, so every service
// that needs it goes through here instead of calling gtk_init itself.
#include "platform/linux/gtk_display.hpp"

#include <gtk/gtk.h>

namespace tavo::platform {

bool open_gtk_display() {
  static const bool opened = [] {
    // Only the X11 backend: under Wayland it runs on XWayland, where the
    // clipboard can be watched without the focus.
    gdk_set_allowed_backends("x11");
    // The process's locale is not GTK's to change behind other threads' backs.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return opened;
}

}  // namespace tavo::platform
