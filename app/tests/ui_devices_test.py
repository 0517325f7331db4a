"""The Devices page and the pairing screen of the real `tavo` window, driven
with xdotool on a private X display and checked through screenshots, the
files in the data folder and what a paired `tavo-peer` sees.

    ui_devices_test.py TAVO TAVO_PEER X_CLOSE_WINDOW [unittest arguments]
"""
import json
import os
import queue
import subprocess
import sys
import threading
import unittest

import app_process_test as h

PRIMARY_TEXT = h.hex_rgb("#EAF0FA")
SECONDARY_FILL = h.hex_rgb("#17243E")  # secondary buttons
DANGER_FILL = h.hex_rgb("#223458")     # danger buttons
SUCCESS = h.hex_rgb("#34D399")         # a connected device's status dot
WHITE = b"\xff\xff\xff"                # an "on" switch's knob


def is_gradient(p):
    """A pixel of a primary button's fill (the accent gradient, cyan to green)."""
    r, g, b = p
    return r < 90 and g > 120 and b > 110


def click(x, y):
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    subprocess.run(["xdotool", "click", "1"], check=True)


def move_away(x, y):
    """Parks the pointer over the navigation panel, where hovering changes
    nothing we sample. Never right after a click: the window reads the
    pointer's position when it draws its next frame, so the click would land
    where the pointer went."""
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + 100), str(y + 500)], check=True)


def decode_qr(window):
    """The text of the QR code zbarimg finds in the window, else None."""
    x, y = h.window_origin(window)
    geometry = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, check=True).stdout
    width = int(geometry.split("Width:")[1].split()[0])
    height = int(geometry.split("Height:")[1].split()[0])
    shot = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                           "png:-"], capture_output=True, check=True).stdout
    out = subprocess.run(["zbarimg", "--quiet", "--raw", "-"], input=shot, capture_output=True)
    if out.returncode != 0:
        return None
    return out.stdout.decode().rstrip("\n")


def save_screen(what):
    """Keeps the screen for a failure's diagnosis when TAVO_TEST_SHOTS names a folder."""
    folder = os.environ.get("TAVO_TEST_SHOTS")
    if folder:
        name = "".join(c if c.isalnum() else "-" for c in what).strip("-")
        subprocess.run(["import", "-silent", "-window", "root", os.path.join(folder, name + ".png")])


def points(shot, x0, y0, x1, y1, pred):
    return [(x, y) for y in range(y0, y1) for x in range(x0, x1) if pred(shot.pixel(x, y))]


def centre(found):
    xs = sorted(p[0] for p in found)
    ys = sorted(p[1] for p in found)
    return xs[len(xs) // 2], ys[len(ys) // 2]


class Devices(h.AppTest):
    def open_window(self, env=None, subdir="a"):
        app = self.start(env=env, subdir=subdir)
        self.assertTrue(h.wait_until(lambda: "FRAME first" in app.stderr_text() or app.proc.poll() is not None,
                                     timeout=60), app.stderr_text())
        self.assertIsNone(app.proc.poll(), app.stderr_text())
        windows = h.wait_until(h.visible_windows)
        self.assertEqual(len(windows), 1)
        x, y = h.window_origin(windows[0])
        move_away(x, y)
        return app, windows[0], x, y

    def find(self, region, pred, what, app):
        """Waits until a screenshot shows pixels matching `pred` in `region`
        (window-relative x0, y0, x1, y1); returns their centre on screen."""
        x0, y0, x1, y1 = region

        def look():
            found = points(h.Screenshot(), x0, y0, x1, y1, pred)
            return centre(found) if found else None
        spot = h.wait_until(look, timeout=30, step=0.2)
        if spot is None:
            save_screen(what)
        self.assertIsNotNone(spot, f"{what} never showed; " + app.stderr_text()[-2000:])
        return spot

    def wait_gone(self, region, pred, what):
        x0, y0, x1, y1 = region
        self.assertTrue(h.wait_until(lambda: not points(h.Screenshot(), x0, y0, x1, y1, pred), timeout=30, step=0.2),
                        f"{what} stayed")

    def test_pairing_screen_shows_the_pairing_uri_as_a_qr_code(self):
        # With TAVO_PAIR_URI_FILE set the app opens pairing itself.
        app, window, _, _ = self.open_window()
        with open(app.pair_file) as f:
            uri = f.read()
        self.assertTrue(uri.startswith("tavo://pair?"), uri)
        decoded = h.wait_until(lambda: decode_qr(window), timeout=30, step=0.2)
        self.assertEqual(decoded, uri)

    def test_add_device_opens_pairing_and_cancel_closes_it(self):
        app, window, x, y = self.open_window(env={"TAVO_PAIR_URI_FILE": ""})
        self.assertIsNone(decode_qr(window))
        # Nothing paired: the invitation, whose "Show pairing code" is the
        # lowest primary button in the central column.
        column = (x + 600, y + 120, x + 601, y + 640)
        bx, by = self.find(column, is_gradient, '"Show pairing code"', app)
        lowest = max(p[1] for p in points(h.Screenshot(), *column, is_gradient))
        click(bx, lowest - 8)
        uri = h.wait_until(lambda: decode_qr(window), timeout=30, step=0.2)
        if uri is None:
            save_screen("no-qr")
        self.assertTrue(uri and uri.startswith("tavo://pair?"), uri)

        # "Cancel" is the secondary button at the header's right end.
        header = (x + 900, y + 30, x + 935, y + 95)
        cx, cy = self.find(header, lambda p: p == SECONDARY_FILL, '"Cancel"', app)
        click(cx, cy)
        self.assertTrue(h.wait_until(lambda: decode_qr(window) is None, timeout=30, step=0.2))
        self.find(column, is_gradient, 'the invitation again', app)

    def test_device_row_options_and_removal(self):
        app = self.start()
        uri = app.wait_started()
        peer_dir = os.path.join(self.root, "phone")
        pair = subprocess.run([h.PEER, "--data-dir", peer_dir, "--name", "Phone", "--platform", "android",
                               "pair", "--uri", uri], capture_output=True, text=True, timeout=60)
        self.assertEqual(pair.returncode, 0, pair.stderr)
        data = os.path.join(app.root, "data")
        trusted = os.path.join(data, "trusted.json")
        with open(trusted) as f:
            peers = json.load(f)
        self.assertEqual([p["name"] for p in peers], ["Phone"])
        peer_id = peers[0]["id"]

        params = dict(kv.split("=", 1) for kv in uri.split("?", 1)[1].split("&"))
        phone = subprocess.Popen([h.PEER, "--data-dir", peer_dir, "connect", "--host", os.environ["TAVO_TEST_ADDRESS"],
                                  "--port", params["p"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in phone.stdout], daemon=True).start()
        try:
            self.assertTrue(h.wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=60))
            window = h.wait_until(h.visible_windows)[0]
            x, y = h.window_origin(window)
            move_away(x, y)
            # The row: its status dot turns green once the phone is connected.
            content = (x + 264, y + 100, x + 600, y + 300)
            dot_x, dot_y = self.find(content, lambda p: p == SUCCESS, "the connected row", app)
            mid = dot_y - 10
            # "Send files" is enabled; "Options" is just left of it.
            shot = h.Screenshot()
            send = [px for px in range(x + 500, x + 940) if shot.pixel(px, mid) == SECONDARY_FILL]
            self.assertTrue(send, "no Send files button on the row")
            options_x = min(send) - 8 - 14
            click(options_x, mid)

            # The popup: the clipboard switch is the one that is on.
            popup = (x + 560, mid + 10, x + 975, mid + 260)
            kx, ky = self.find(popup, lambda p: p == WHITE, "the clipboard switch", app)
            click(kx, ky)
            settings = os.path.join(data, "settings.json")

            def shared():
                try:
                    with open(settings) as f:
                        return json.load(f)["device_prefs"][peer_id]["share_clipboard"]
                except (OSError, ValueError, KeyError):
                    return None
            self.assertTrue(h.wait_until(lambda: shared() is False), shared())
            self.wait_gone(popup, lambda p: p == WHITE, "the switch's on state")

            # "Remove this device…" asks in the row; "Keep" changes nothing.
            rx, ry = self.find(popup, lambda p: p == DANGER_FILL, '"Remove this device…"', app)
            click(rx, ry)
            row_band = (x + 500, mid - 5, x + 940, mid + 5)
            rx, ry = self.find(row_band, lambda p: p == DANGER_FILL, '"Remove"', app)
            remove_left = min(p[0] for p in points(h.Screenshot(), *row_band, lambda p: p == DANGER_FILL))
            click(remove_left - 8 - 12, mid)  # "Keep"
            self.wait_gone(row_band, lambda p: p == DANGER_FILL, "the confirmation")
            with open(trusted) as f:
                self.assertEqual([p["id"] for p in json.load(f)], [peer_id])

            click(options_x, mid)
            rx, ry = self.find(popup, lambda p: p == DANGER_FILL, '"Remove this device…"', app)
            click(rx, ry)
            rx, ry = self.find(row_band, lambda p: p == DANGER_FILL, '"Remove"', app)
            click(rx, ry)

            def trusted_ids():
                try:
                    with open(trusted) as f:
                        return [p["id"] for p in json.load(f)]
                except (OSError, ValueError):
                    return None
            self.assertTrue(h.wait_until(lambda: trusted_ids() == []), trusted_ids())
            with open(settings) as f:
                self.assertNotIn(peer_id, json.load(f).get("device_prefs", {}))
        finally:
            phone.kill()
            phone.wait()


if __name__ == "__main__":
    h.TAVO, h.PEER, h.CLOSE_WINDOW = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
