// A tiny X client that takes the CLIPBOARD selection, for the clipboard
// tests: what xclip cannot do.
//
//   clipboard_x_owner secret TEXT   offers TEXT as UTF8_STRING beside the
//                                   password managers' secret target
//   clipboard_x_owner silent        owns the selection and never answers
//
// Prints "ready" once it owns the selection; ends when another client takes
// it (secret) or when it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void serve_secret(Display* d, Atom clipboard, const std::string& text) {
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom secret = XInternAtom(d, "x-kde-passwordManagerHint", False);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    // Straight out: the display stays open, which no leak checker needs to hear of.
    if (e.type == SelectionClear) std::_Exit(0);
    if (e.type != SelectionRequest) continue;
    const XSelectionRequestEvent& req = e.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = req.property == None ? req.target : req.property;
    if (req.selection != clipboard) {
      reply.property = None;
    } else if (req.target == targets) {
      const Atom offered[] = {targets, utf8, secret};
      XChangeProperty(d, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 3);
    } else if (req.target == utf8) {
      XChangeProperty(d, req.requestor, reply.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else if (req.target == secret) {
      XChangeProperty(d, req.requestor, reply.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>("secret"), 6);
    } else {
      reply.property = None;
    }
    XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool secret = argc == 3 && std::strcmp(argv[1], "secret") == 0;
  const bool silent = argc == 2 && std::strcmp(argv[1], "silent") == 0;
  if (!secret && !silent) {
    std::fprintf(stderr, "usage: %s secret TEXT | silent\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) {
    std::fprintf(stderr, "could not take the clipboard\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (secret) serve_secret(d, clipboard, argv[2]);
  // Requests queue up in the connection unanswered, as with a hung program.
  for (;;) pause();
}
