"""Takes a name on the session bus and never answers a call to it: a desktop
service that hangs. Usage: platform_silent_service.py BUS_NAME"""
import signal
import sys

import dbus

bus = dbus.SessionBus()
bus.request_name(sys.argv[1], dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
# No main loop runs, so calls queue up unanswered until the process ends.
signal.sigwait({signal.SIGTERM, signal.SIGINT})
