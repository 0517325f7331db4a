"""A file manager for reveal tests: owns org.freedesktop.FileManager1 on the
session bus and appends each ShowItems call to $HOME/file-manager.log as a
JSON line {"uris": [...], "startup_id": "..."}. With --fail it answers every
call with an error instead, as a file manager that cannot show the items."""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
LOG = os.path.join(os.environ["HOME"], "file-manager.log")


class FileManager(dbus.service.Object):
    def __init__(self, bus, fail):
        super().__init__(bus, PATH)
        self.fail = fail

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        if self.fail:
            raise dbus.exceptions.DBusException("cannot show", name="org.freedesktop.DBus.Error.Failed")
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"uris": [str(u) for u in uris], "startup_id": str(startup_id)}) + "\n")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = FileManager(bus, "--fail" in sys.argv[1:])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()
