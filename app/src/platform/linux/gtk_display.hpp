// GTK for the desktop services that need it (clipboard, tray): initialised
// once per process, on the desktop thread that runs GLib's default context.
#pragma once

namespace tavo::platform {

// Opens the X display for GTK the first time it is called; later calls get
// the first one's answer. False when there is no display to open.
// REQUIRES: called on the desktop thread that runs the default context.
bool open_gtk_display();

}  // namespace tavo::platform
