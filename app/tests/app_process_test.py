"""The whole application as a user gets it: the real `tavo` binary on a private
X display and session bus (scripts/test-session.sh), inside a network
namespace of its own (scripts/app-netns.sh), with a fake tray host
(tray_fake_watcher.py) and a recording notification server.

    app_process_test.py TAVO TAVO_PEER X_CLOSE_WINDOW [unittest arguments]
"""
import base64
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

TAVO = PEER = CLOSE_WINDOW = ""
WATCHER = "org.kde.StatusNotifierWatcher"


def wait_until(pred, timeout=30.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def tavo_windows():
    """The ids of the application's main windows: top-level windows named
    exactly "Tavo" and window-sized (the tray's fallback icon and GTK's
    hidden windows share the name or class)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    ids = []
    for m in re.finditer(r'^\s+(0x[0-9a-f]+) "Tavo": \([^)]*\)\s+(\d+)x(\d+)', out, re.M):
        if int(m.group(2)) >= 400:
            ids.append(m.group(1))
    return ids


def visible_windows():
    return [w for w in tavo_windows()
            if "IsViewable" in subprocess.run(["xwininfo", "-id", w], capture_output=True, text=True).stdout]


def all_windows():
    return tavo_windows()


def bus():
    return dbus.SessionBus()


def toasts():
    try:
        test = bus().get_object("org.freedesktop.Notifications", "/test")
        return [(str(t[2]), str(t[3])) for t in test.Shown(dbus_interface="com.velk.tavo.Test")]
    except dbus.DBusException:
        return []


def tray_items():
    watcher = bus().get_object(WATCHER, "/StatusNotifierWatcher")
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems",
                        dbus_interface="org.freedesktop.DBus.Properties")
    return [str(i) for i in items]


class App:
    """One run of `tavo` with its own data folder."""

    def __init__(self, root, *args, env=None):
        self.root = root
        self.pair_file = os.path.join(root, "pair-uri")
        e = dict(os.environ)
        e.update({
            "TAVO_DATA_DIR": os.path.join(root, "data"),
            "TAVO_DEVICE_NAME": "Test PC",
            "TAVO_NO_MDNS": "",
            "TAVO_PAIR_URI_FILE": self.pair_file,
            "TAVO_DEBUG_LOG": "1",
        })
        for name, value in (env or {}).items():
            if value is None:
                e.pop(name, None)
            else:
                e[name] = value
        self.stderr_path = os.path.join(root, "tavo.stderr")
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([TAVO, *args], env=e, stdout=subprocess.DEVNULL, stderr=self.stderr)

    def wait_started(self):
        ok = wait_until(lambda: os.path.exists(self.pair_file) or self.proc.poll() is not None)
        assert ok and self.proc.poll() is None, self.stderr_text()
        with open(self.pair_file) as f:
            return f.read()

    def stderr_text(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


class AppTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavo-app-")
        self.apps = []

    def tearDown(self):
        for a in self.apps:
            a.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args, env=None, subdir="a"):
        root = os.path.join(self.root, subdir)
        os.makedirs(root, exist_ok=True)
        app = App(root, *args, env=env)
        self.apps.append(app)
        return app


class SingleInstance(AppTest):
    def test_second_launch_shows_the_first_and_exits(self):
        first = self.start("--background")
        first.wait_started()
        # Hidden, it makes no window until one is wanted.
        self.assertEqual(all_windows(), [])

        second = self.start(env={"DESKTOP_STARTUP_ID": "test-launch_TIME1"}, subdir="b")
        self.assertEqual(second.wait(), 0, second.stderr_text())
        self.assertTrue(wait_until(lambda: len(visible_windows()) == 1), first.stderr_text())
        self.assertEqual(len(all_windows()), 1, "the second launch made no window of its own")
        # The launch's startup id went to the window, so a window manager
        # lets it take focus.
        prop = subprocess.run(["xprop", "-id", visible_windows()[0], "_NET_STARTUP_ID"],
                              capture_output=True, text=True).stdout
        self.assertIn('"test-launch_TIME1"', prop)
        self.assertIsNone(first.proc.poll())

        # Killed, it leaves its lock file and socket; the next start is a
        # first instance all the same.
        first.proc.kill()
        first.wait()
        third = self.start(subdir="c")
        third.wait_started()
        self.assertTrue(wait_until(lambda: len(visible_windows()) == 1))

    def test_sigterm_ends_in_order(self):
        app = self.start("--background")
        app.wait_started()
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(), 0, app.stderr_text())


class Tray(AppTest):
    def item(self):
        items = wait_until(tray_items)
        self.assertEqual(len(items), 1, "the tray icon registered with the watcher")
        name, path = items[0].split("/", 1)
        return bus().get_object(name, "/" + path)

    def menu(self, item):
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
        menu = bus().get_object(item.bus_name, menu_path)
        _, layout = menu.GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
        ids = {}
        for child in layout[2]:
            cid, cprops = child[0], child[1]
            if "label" in cprops:
                ids[str(cprops["label"])] = int(cid)
        return menu, ids

    def click(self, menu, item_id):
        menu.Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")

    def test_tray_shows_the_window_and_quits(self):
        app = self.start("--background")
        app.wait_started()
        item = self.item()
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        self.assertEqual(str(props.Get("org.kde.StatusNotifierItem", "Title")), "Tavo")
        self.assertEqual(visible_windows(), [])

        # A click on the icon reaches the app as SecondaryActivate.
        item.SecondaryActivate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
        self.assertTrue(wait_until(lambda: len(visible_windows()) == 1), app.stderr_text())

        # Closing the window only hides it: the tray brings it back.
        subprocess.run([CLOSE_WINDOW, visible_windows()[0]], check=True)
        self.assertTrue(wait_until(lambda: visible_windows() == []))
        self.assertIsNone(app.proc.poll())
        menu, ids = self.menu(item)
        self.assertEqual(list(ids), ["Open Tavo", "Quit Tavo"])
        self.click(menu, ids["Open Tavo"])
        self.assertTrue(wait_until(lambda: len(visible_windows()) == 1))

        # With a tray host, --background does not explain itself.
        self.assertNotIn("Tavo is running in the background", [t[0] for t in toasts()])
        try:
            self.click(menu, ids["Quit Tavo"])
        except dbus.DBusException as e:
            # Quitting is immediate: the reply may never leave.
            self.assertEqual(e.get_dbus_name(), "org.freedesktop.DBus.Error.NoReply")
        self.assertEqual(app.wait(), 0, app.stderr_text())


class NoTrayHost(AppTest):
    def test_background_without_a_tray_host_says_where_tavo_is(self):
        app = self.start("--background")
        app.wait_started()
        self.assertTrue(wait_until(lambda: ("Tavo is running in the background",
                                            "Open Tavo from your applications to show its window.") in toasts(),
                                   timeout=30), (toasts(), app.stderr_text()))
        # Launching it again is the way back.
        second = self.start(subdir="b")
        self.assertEqual(second.wait(), 0)
        self.assertTrue(wait_until(lambda: len(visible_windows()) == 1))


def hex_rgb(value):
    return bytes.fromhex(value.lstrip("#"))


class Screenshot:
    """The whole X display as raw RGB, taken with ImageMagick's import."""

    def __init__(self):
        root = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
        self.width = int(re.search(r"Width: (\d+)", root).group(1))
        self.height = int(re.search(r"Height: (\d+)", root).group(1))
        self.rgb = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "rgb:-"],
                                  capture_output=True, check=True).stdout
        assert len(self.rgb) == self.width * self.height * 3, len(self.rgb)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return self.rgb[i:i + 3]

    def runs(self, x, y0, y1, colour):
        """The [start, end) ranges of rows in column x where the pixel is `colour`."""
        found = []
        for y in range(y0, y1):
            if self.pixel(x, y) == colour:
                if found and found[-1][1] == y:
                    found[-1][1] = y + 1
                else:
                    found.append([y, y + 1])
        return [tuple(r) for r in found]


def window_origin(window_id):
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True, check=True).stdout
    return (int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)),
            int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)))


NAV = hex_rgb("#0B1322")
CENTRAL = hex_rgb("#070C17")
SELECTED_ROW = hex_rgb("#17243E")
ROW_HEIGHT = 42


class Screen(AppTest):
    """The window as drawn, from screenshots of the real X display."""

    def shoot(self, env):
        app = self.start(env=env, subdir=f"page-{env.get('TAVO_PAGE')}")
        try:
            app.wait_started()
            # A sanitizer build on a busy machine can take a while to draw.
            self.assertTrue(wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=60),
                            app.stderr_text())
            windows = wait_until(visible_windows)
            self.assertEqual(len(windows), 1)
            x, y = window_origin(windows[0])
            # The first frame may still be on its way to the screen.
            shot = wait_until(lambda: (lambda s: s if s.pixel(x + 100, y + 400) == NAV else None)(Screenshot()),
                              timeout=10)
            self.assertIsNotNone(shot, app.stderr_text())
            return shot, x, y
        finally:
            app.stop()

    def test_palette_and_first_page(self):
        # TAVO_PAGE picks the selected navigation row; anything but the
        # three exact words is Devices.
        cases = [(None, 0), ("transfers", 1), ("settings", 2), ("help", 3), ("Help", 0), ("", 0)]
        tops = {}
        for value, row in cases:
            with self.subTest(TAVO_PAGE=value):
                env = {} if value is None else {"TAVO_PAGE": value}
                shot, x, y = self.shoot(env)
                for px, py in ((20, 300), (200, 640), (100, 400)):
                    self.assertEqual(shot.pixel(x + px, y + py), NAV, (px, py))
                for px, py in ((244, 300), (960, 20), (260, 640), (950, 500)):
                    self.assertEqual(shot.pixel(x + px, y + py), CENTRAL, (px, py))
                # The selected row's fill, in a column clear of its icon and its
                # rounded corners.
                runs = shot.runs(x + 26, y, y + 400, SELECTED_ROW)
                self.assertEqual(len(runs), 1, runs)
                top, bottom = runs[0]
                self.assertEqual(bottom - top, ROW_HEIGHT, runs)
                tops[value] = (top - y, row)
        base = tops[None][0]
        for value, (top, row) in tops.items():
            self.assertEqual(top - base, row * ROW_HEIGHT, (value, tops))


    def test_minimum_size_is_in_the_size_hints(self):
        # Xvfb has no window manager to enforce it; the hints are what one reads.
        app = self.start(subdir="hints")
        app.wait_started()
        window = wait_until(visible_windows)[0]
        hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], capture_output=True,
                               text=True).stdout
        self.assertIn("program specified minimum size: 820 by 560", hints)
        size = re.search(r"Width: (\d+).*?Height: (\d+)",
                         subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout,
                         re.S)
        self.assertEqual((int(size.group(1)), int(size.group(2))), (980, 660))

    def test_hidpi_scales_window_and_layout(self):
        # A 144 dpi screen (Xft.dpi, as desktops set it): the window, its
        # minimum and its layout are 1.5 times as large.
        subprocess.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                        "Xft.dpi:\t144\n"], check=True)
        try:
            app = self.start(subdir="hidpi")
            app.wait_started()
            # Read when the window is made, after the pairing URI is written.
            self.assertTrue(wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=60))
        finally:
            subprocess.run(["xprop", "-root", "-remove", "RESOURCE_MANAGER"], check=True)
        window = wait_until(visible_windows)[0]
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        size = re.search(r"Width: (\d+).*?Height: (\d+)", info, re.S)
        self.assertEqual((int(size.group(1)), int(size.group(2))), (1470, 990))
        hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], capture_output=True,
                               text=True).stdout
        self.assertIn("program specified minimum size: 1230 by 840", hints)
        x, y = window_origin(window)
        shot = wait_until(lambda: (lambda s: s if s.pixel(x + 330, y + 900) == NAV else None)(Screenshot()),
                          timeout=10)
        self.assertIsNotNone(shot)
        self.assertEqual(shot.pixel(x + 340, y + 900), CENTRAL)

    def test_keyboard_reaches_the_navigation(self):
        # On How to use (nothing to press on the page), the first arrow key
        # puts the keyboard focus on a navigation row and Space selects it.
        app = self.start(env={"TAVO_DEBUG_FRAMES": "1", "TAVO_PAGE": "help"}, subdir="keys")
        app.wait_started()
        self.assertTrue(wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=60))
        window = wait_until(visible_windows)[0]
        x, y = window_origin(window)

        def selected_top():
            runs = Screenshot().runs(x + 26, y, y + 400, SELECTED_ROW)
            return runs[0][0] - y if len(runs) == 1 else None
        help_top = wait_until(selected_top, timeout=20)
        self.assertIsNotNone(help_top)
        subprocess.run(["xdotool", "mousemove", str(x + 600), str(y + 600)], check=True)
        for key in ["Down", "space"]:
            # ImGui reads key states once a frame: the key is held until a
            # frame has seen it.
            for action in ("keydown", "keyup"):
                frames = frame_count(app)
                subprocess.run(["xdotool", action, "--window", window, key], check=True)
                self.assertTrue(wait_until(lambda: frame_count(app) >= frames + 2, timeout=20))
        rows_above = [help_top - k * ROW_HEIGHT for k in (1, 2, 3)]
        self.assertTrue(wait_until(lambda: selected_top() in rows_above, timeout=20),
                        (help_top, selected_top()))


def frame_count(app):
    """The last frame number in the app's TAVO_DEBUG_FRAMES trace."""
    found = re.findall(r"^FRAME (\d+) ", app.stderr_text(), re.M)
    return int(found[-1]) if found else 0


class Redraws(AppTest):
    """Frames follow what the user can see: about two a second while visible
    and idle, one after each backend change, none while hidden."""

    @staticmethod
    def frames(app):
        found = re.findall(r"^FRAME (\d+) redraws (\d+) draw_ms (\d+)$", app.stderr_text(), re.M)
        return [(int(f), int(r)) for f, r, _ in found]

    @staticmethod
    def slowest_draw(app):
        return max(int(d) for d in re.findall(r"^FRAME \d+ redraws \d+ draw_ms (\d+)$", app.stderr_text(), re.M))

    def test_frames_visible_idle_hidden(self):
        app = self.start(env={"TAVO_DEBUG_FRAMES": "1"})
        uri = app.wait_started()
        self.assertTrue(wait_until(lambda: self.frames(app), timeout=60), app.stderr_text())
        # Idle and visible: the periodic redraw only.
        time.sleep(1)
        before = self.frames(app)[-1][0]
        time.sleep(4)
        idle = self.frames(app)[-1][0] - before
        # A sanitizer build draws slowly: each period is 500 ms plus a draw.
        period = 0.5 + self.slowest_draw(app) / 1000 + 0.1
        self.assertGreaterEqual(idle, int(4 / period) - 1, "at least every 500 ms")
        self.assertGreaterEqual(idle, 2, "frames without input")
        self.assertLessEqual(idle, 16, "no busy loop")

        # Hidden: backend changes still ask for redraws, and no frame comes.
        window = visible_windows()[0]
        subprocess.run([CLOSE_WINDOW, window], check=True)
        self.assertTrue(wait_until(lambda: visible_windows() == []))
        time.sleep(1)
        frames_hidden, redraws_hidden = self.frames(app)[-1]
        peer_dir = os.path.join(self.root, "phone")
        pair = subprocess.run([PEER, "--data-dir", peer_dir, "--name", "Phone", "pair", "--uri", uri],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(pair.returncode, 0, pair.stderr)
        time.sleep(2)
        self.assertEqual(self.frames(app)[-1], (frames_hidden, redraws_hidden))

        # Shown again by a second launch: drawing resumes with the requests
        # made while hidden counted, and none of the hidden time drawn.
        self.assertEqual(self.start(subdir="b").wait(), 0)
        self.assertTrue(wait_until(lambda: self.frames(app)[-1][0] > frames_hidden), app.stderr_text())
        frame, redraws = next(f for f in self.frames(app) if f[0] == frames_hidden + 1)
        self.assertGreater(redraws, redraws_hidden)


def clipboard_text(line):
    """The text of a clipboard item in a device's output line, else None."""
    try:
        event = json.loads(line)
    except ValueError:
        return None
    if event.get("event") != "message" or event.get("type") != "clipboard":
        return None
    body = event["body"]
    if body.get("encoding") == "base64":
        return base64.b64decode(body["content"]).decode()
    return body["content"]


class Headless(AppTest):
    def test_headless_runs_without_a_display(self):
        self.assertNotIn("DISPLAY", os.environ)
        app = self.start("--headless")
        uri = app.wait_started()
        self.assertTrue(uri.startswith("tavo://pair?v=1&id="))
        # A second launch finds it and leaves.
        self.assertEqual(self.start("--headless", subdir="b").wait(), 0)
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(), 0, app.stderr_text())

    def test_without_a_display_tavo_says_so(self):
        app = self.start()
        self.assertEqual(app.wait(), 1)
        self.assertIn("--headless", app.stderr_text())
        self.assertFalse(os.path.exists(app.pair_file))


class NoRuntimeFolder(AppTest):
    """Without XDG_RUNTIME_DIR the single-instance lock and socket live in the
    private data folder."""

    def env(self, data):
        return {"XDG_RUNTIME_DIR": None, "TAVO_DATA_DIR": data}

    def test_a_folder_another_user_made_in_the_temporary_folder_changes_nothing(self):
        tmp = os.path.join(self.root, "tmp")
        os.makedirs(tmp)
        planted = os.path.join(tmp, f"com.velk.tavo-{os.getuid()}")
        os.mkdir(planted, 0o700)
        os.chown(planted, 65534, 65534)
        env = {**self.env(os.path.join(self.root, "data")), "TMPDIR": tmp}
        first = self.start("--headless", env=env)
        first.wait_started()
        second = self.start("--headless", env=env, subdir="b")
        self.assertEqual(second.wait(), 0, second.stderr_text())
        self.assertIsNone(first.proc.poll())
        self.assertNotIn("single-instance guard", first.stderr_text())
        self.assertTrue(os.path.exists(os.path.join(self.root, "data", "run", "com.velk.tavo.lock")))

    def test_a_socket_path_too_long_for_an_address_is_said_once(self):
        data = os.path.join(self.root, "d" * 120)
        first = self.start("--headless", env=self.env(data))
        first.wait_started()
        socket_path = os.path.join(data, "run", "com.velk.tavo.show")
        reason = f"the path {socket_path} is too long for a Unix socket (107 bytes at most)\n"
        said = [l + "\n" for l in first.stderr_text().splitlines() if not l.startswith("EVENT ")]
        self.assertEqual(said, ["Launching Tavo again will not show this window: " + reason])
        # A later launch finds the lock taken, says why it cannot show the
        # window, and leaves at once.
        second = self.start("--headless", env=self.env(data), subdir="b")
        self.assertEqual(second.wait(timeout=10), 0, second.stderr_text())
        self.assertEqual(second.stderr_text(),
                         "Tavo is already running, but it cannot be asked to show its window: " + reason)
        self.assertIsNone(first.proc.poll())


class StartSignals(AppTest):
    """Run with a Secret Service that never answers: start-up waits on it."""

    def test_sigterm_during_start_up_ends_at_once(self):
        app = self.start("--headless")
        # The data folder is locked right before the new identity's key is
        # sealed with the Secret Service, which holds start-up from then on.
        lock = os.path.join(app.root, "data", "tavo.lock")
        self.assertTrue(wait_until(lambda: os.path.exists(lock) or app.proc.poll() is not None))
        self.assertIsNone(app.proc.poll(), app.stderr_text())
        app.proc.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        self.assertEqual(app.wait(timeout=60), 0, app.stderr_text())
        self.assertLess(time.monotonic() - sent, 5, "SIGTERM waited for start-up to give up")


def occupy(port):
    socks = []
    for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        s = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, port))
        s.listen(1)
        socks.append(s)
    return socks


class StartErrors(AppTest):
    def assert_start_error(self, app, reason_part):
        self.assertEqual(app.wait(), 1)
        err = app.stderr_text()
        self.assertIn(reason_part, err)
        self.assertTrue(wait_until(lambda: any(t[0] == "Tavo couldn't start" and reason_part in t[1]
                                               for t in toasts()), timeout=5), toasts())
        self.assertEqual(all_windows(), [])
        self.assertEqual(tray_items(), [])

    def test_no_port_to_listen_on(self):
        # The namespace hands out only these ports for port 0 (app-netns.sh
        # --port-range); the default port is taken as well.
        low, high = (int(p) for p in os.environ["TAVO_TEST_PORT_RANGE"].split())
        held = [s for p in [47637, *range(low, high + 1)] for s in occupy(p)]
        try:
            app = self.start()
            self.assert_start_error(app, "Couldn't listen for devices: ")
        finally:
            for s in held:
                s.close()

    def test_unreadable_identity(self):
        data = os.path.join(self.root, "a", "data")
        os.makedirs(data)
        first = self.start()
        first.wait_started()
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(), 0)
        identity = [f for f in os.listdir(data) if "identity" in f]
        self.assertTrue(identity, os.listdir(data))
        with open(os.path.join(data, identity[0]), "r+b") as f:
            f.seek(0, 2)
            size = f.tell()
            f.seek(size // 2)
            f.write(b"\xff" * 16)
        os.remove(first.pair_file)
        app = self.start()
        self.assert_start_error(app, "identity")


O_CLOEXEC = 0o2000000


def inheritable_descriptors(pid):
    """The descriptors of `pid` above 2 that a program it starts would
    inherit (no close-on-exec in fdinfo's "flags:"), as "N -> target"."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except (FileNotFoundError, StopIteration):
            continue  # closed meanwhile
        if int(fd) > 2 and not flags & O_CLOEXEC:
            found.append(f"{fd} -> {target}")
    return found


class EndToEnd(AppTest):
    def test_descriptors_are_close_on_exec(self):
        # A program Tavo starts (a file's viewer) inherits none of its
        # descriptors: not the listening socket, not a device's connection,
        # not those of the desktop libraries.
        app = self.start()
        uri = app.wait_started()
        self.assertTrue(wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=60), app.stderr_text())
        peer_dir = os.path.join(self.root, "phone")
        pair = subprocess.run([PEER, "--data-dir", peer_dir, "--name", "Phone", "pair", "--uri", uri],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(pair.returncode, 0, pair.stderr)
        params = dict(kv.split("=", 1) for kv in uri.split("?", 1)[1].split("&"))
        phone = subprocess.Popen([PEER, "--data-dir", peer_dir, "connect", "--host", os.environ["TAVO_TEST_ADDRESS"],
                                  "--port", params["p"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertTrue(any('"peer_connected"' in line for line in phone.stdout))
            self.assertTrue(wait_until(lambda: "EVENT connected Phone" in app.stderr_text(), timeout=20))
            self.assertEqual(inheritable_descriptors(app.proc.pid), [])
        finally:
            phone.kill()
            phone.wait()
            phone.stdin.close()
            phone.stdout.close()

    def test_pair_by_uri_then_share_the_clipboard(self):
        app = self.start()
        uri = app.wait_started()
        self.assertFalse(uri.endswith("\n"))

        peer_dir = os.path.join(self.root, "phone")
        pair = subprocess.run([PEER, "--data-dir", peer_dir, "--name", "Phone", "pair", "--uri", uri],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(pair.returncode, 0, pair.stderr)

        host = os.environ["TAVO_TEST_ADDRESS"]
        params = dict(kv.split("=", 1) for kv in uri.split("?", 1)[1].split("&"))
        self.assertEqual(params["h"].split(","), [host])
        port = params["p"]
        # The phone connects and stays; text it sends lands on the PC's
        # clipboard, and text copied on the PC reaches it.
        phone = subprocess.Popen([PEER, "--data-dir", peer_dir, "connect", "--host", host, "--port", port],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in phone.stdout], daemon=True).start()

        seen = []

        def next_line():
            try:
                seen.append(lines.get(timeout=0.2))
                return seen[-1]
            except queue.Empty:
                return ""
        try:
            self.assertTrue(wait_until(lambda: '"peer_connected"' in next_line(), timeout=20))
            phone.stdin.write('{"cmd":"clipboard_text","text":"from the phone"}\n')
            phone.stdin.flush()
            self.assertTrue(wait_until(lambda: subprocess.run(
                ["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout
                == "from the phone"), app.stderr_text())
            subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="from the PC", text=True, check=True)
            self.assertTrue(wait_until(lambda: clipboard_text(next_line()) == "from the PC", timeout=20),
                            "".join(seen) + app.stderr_text())
        finally:
            phone.kill()
            phone.wait()


if __name__ == "__main__":
    TAVO, PEER, CLOSE_WINDOW = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
