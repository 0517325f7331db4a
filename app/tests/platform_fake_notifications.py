"""A notification server for toast tests: answers org.freedesktop.Notifications
on the session bus like a desktop's, and lets the test see what it was asked
to show and press a toast's buttons.

With --markup it says it shows markup in bodies ("body-markup"); with
--no-actions it says it shows no buttons (no "actions").

Test interface (object /test, interface com.velk.tavo.Test):
  Shown() -> a(ussssas)   every Notify: id, app name, summary, body, icon, actions
  Invoke(u id, s action)  emits ActionInvoked(id, action), then closes the toast
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.shown = []
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        caps = ["body"]
        if "--no-actions" not in sys.argv[1:]:
            caps.append("actions")
        if "--markup" in sys.argv[1:]:
            caps.append("body-markup")
        return caps

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tavo-test", "tavo", "1", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        nid = replaces_id or self.next_id
        self.next_id += 1
        self.shown.append((dbus.UInt32(nid), app_name, summary, body, icon, list(actions)))
        return nid

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, server):
        super().__init__(bus, "/test")
        self.server = server

    @dbus.service.method("com.velk.tavo.Test", in_signature="", out_signature="a(ussssas)")
    def Shown(self):
        return self.server.shown

    @dbus.service.method("com.velk.tavo.Test", in_signature="us", out_signature="")
    def Invoke(self, nid, action):
        self.server.ActionInvoked(nid, action)
        self.server.NotificationClosed(nid, 2)  # dismissed by the user


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    control = Control(bus, server)
    name = dbus.service.BusName(NAME, bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, control


if __name__ == "__main__":
    main()
