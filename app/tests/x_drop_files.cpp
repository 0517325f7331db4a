// Drops files on an X window the way a file manager does: the XDND protocol
// with the type text/uri-list. Used where tests have no file manager.
//
//   x_drop_files WINDOW_ID X Y FILE...
//
// X and Y are the drop's root-window coordinates. Exits 0 once the window
// said it finished with the drop, 3 when it refused it, 1 on a time-out.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Goes into the top byte of the enter message's second long: 5 << 24 is 0x05000000. Bit 0 stays
// clear, which tells the target there are no more types than the three slots hold.
constexpr long kXdndVersion = 5;
// Bounds the whole exchange, not each wait for an event.
constexpr auto kDeadline = std::chrono::seconds(30);

// file:// URIs with every byte but the unreserved ones and "/" escaped.
std::string uri_list(int count, char** files) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    list += "file://";
    // Unsigned, so a UTF-8 byte such as 0xC3 prints as "%C3"; a negative char would widen to
    // FFFFFFC3.
    for (const unsigned char c : std::string(files[i])) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        list += static_cast<char>(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        list += escaped;
      }
    }
    list += "\r\n";
  }
  return list;
}

// Format 32 sends five 32-bit values, though Xlib holds them in longs. With NoEventMask the event
// goes to the client that created the target window.
void send_message(Display* display, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s WINDOW_ID X Y FILE...\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  // Shares exit status 1 with the time-out.
  if (display == nullptr) return 1;
  // Base 0 takes the window id in decimal or as 0x hex.
  const Window target = std::strtoul(argv[1], nullptr, 0);
  const long x = std::strtol(argv[2], nullptr, 10);
  const long y = std::strtol(argv[3], nullptr, 10);
  const std::string list = uri_list(argc - 4, argv + 4);

  const Atom enter = XInternAtom(display, "XdndEnter", False);
  const Atom position = XInternAtom(display, "XdndPosition", False);
  const Atom status = XInternAtom(display, "XdndStatus", False);
  const Atom drop = XInternAtom(display, "XdndDrop", False);
  const Atom finished = XInternAtom(display, "XdndFinished", False);
  const Atom selection = XInternAtom(display, "XdndSelection", False);
  const Atom copy = XInternAtom(display, "XdndActionCopy", False);
  const Atom uri_type = XInternAtom(display, "text/uri-list", False);

  // Never mapped: it owns the selection and is the address the target replies to.
  const Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Ownership comes before the first message, because the target fetches the data by asking the
  // selection's owner.
  XSetSelectionOwner(display, selection, source, CurrentTime);
  // Up to three types travel in the enter message itself.
  send_message(display, target, enter, static_cast<long>(source), kXdndVersion << 24, static_cast<long>(uri_type),
               None, None);
  // The point is packed as x in the high 16 bits and y in the low 16: 300, 200 gives 0x012C00C8. y
  // must fit in 0 to 65535 or it spills into x.
  send_message(display, target, position, static_cast<long>(source), 0, (x << 16) | y, CurrentTime,
               static_cast<long>(copy));

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    // Xlib may already have read events into its own queue, where poll on the socket can't see
    // them, so the queue is checked first. The 100 ms limit lets the loop recheck the deadline.
    if (XPending(display) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == status) {
      // Bit 0 of the status message says whether the target accepts a drop at this point.
      if ((event.xclient.data.l[1] & 1) == 0) {
        std::fprintf(stderr, "the window refused the drop\n");
        return 3;
      }
      send_message(display, target, drop, static_cast<long>(source), 0, CurrentTime, 0, 0);
    } else if (event.type == SelectionRequest) {
      // The window asks for the list of files.
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // None means refusal, and stays for any type but the URI list. The requestor gets an answer
      // either way, so it isn't left waiting.
      reply.xselection.property = None;
      if (request.target == uri_type && request.property != None) {
        // The data must be in place before the notify below, which tells the requestor to read it.
        XChangeProperty(display, request.requestor, request.property, uri_type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = request.property;
      }
      XSendEvent(display, request.requestor, False, NoEventMask, &reply);
      XFlush(display);
    } else if (event.type == ClientMessage && event.xclient.message_type == finished) {
      // Closing destroys the source window and gives up the selection, so it waits until the
      // target is done.
      XCloseDisplay(display);
      return 0;
    }
  }
  std::fprintf(stderr, "the window never finished the drop\n");
  return 1;
}
