"""The Devices page and the pairing screen of the real `tavo` window, driven
with xdotool on a private X display and checked through screenshots, the
files in the data folder and what a paired `tavo-peer` sees.

    ui_devices_test.py TAVO TAVO_PEER X_CLOSE_WINDOW X_DROP_FILES [unittest arguments]

TAVO_TEST_SHOTS, when it names a folder, keeps a screenshot of each failed
wait there.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

import app_process_test as h

SECONDARY_FILL = h.hex_rgb("#17243E")  # secondary buttons
DANGER_FILL = h.hex_rgb("#223458")     # danger buttons
SUCCESS = h.hex_rgb("#34D399")         # a connected device's status dot
WHITE = b"\xff\xff\xff"                # an "on" switch's knob
DROP = ""                              # x_drop_files


def is_gradient(p):
    """A pixel of a primary button's fill (the accent gradient, cyan to green)."""
    r, g, b = p
    return r < 90 and g > 120 and b > 110


def click(x, y):
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    subprocess.run(["xdotool", "click", "1"], check=True)


def move_away(x, y):
    """Parks the pointer over the navigation panel, where hovering changes
    nothing we sample, coming in from outside the window: a window mapped
    under the pointer may never hear that the pointer is inside it, and then
    takes no clicks. Never right after a click: the window reads the
    pointer's position when it draws its next frame, so the click would land
    where the pointer went."""
    subprocess.run(["xdotool", "mousemove", "--sync", "1900", "1060"], check=True)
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


def clusters(found, gap=6):
    """The centres of the groups of `found` points that lie apart vertically."""
    groups = []
    for p in sorted(found, key=lambda p: p[1]):
        if groups and p[1] - groups[-1][-1][1] <= gap:
            groups[-1].append(p)
        else:
            groups.append([p])
    return [centre(g) for g in groups]


class Phone:
    """A paired tavo-peer that stays connected, with its output lines."""

    def __init__(self, peer_dir, name, uri):
        pair = subprocess.run([h.PEER, "--data-dir", peer_dir, "--name", name, "--platform", "android",
                               "pair", "--uri", uri], capture_output=True, text=True, timeout=60)
        assert pair.returncode == 0, pair.stderr
        params = dict(kv.split("=", 1) for kv in uri.split("?", 1)[1].split("&"))
        self.proc = subprocess.Popen([h.PEER, "--data-dir", peer_dir, "--name", name, "connect",
                                      "--host", os.environ["TAVO_TEST_ADDRESS"], "--port", params["p"]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout], daemon=True).start()
        # Its own session is up: the PC's earlier one, from pairing, may
        # still show as connected for a moment, and a file sent to it then
        # would find no device.
        end = time.monotonic() + 30
        while not any('"peer_connected"' in line for line in self.seen) and time.monotonic() < end:
            try:
                self.seen.append(self.lines.get(timeout=0.5))
            except queue.Empty:
                pass
        assert any('"peer_connected"' in line for line in self.seen), self.seen

    def offered(self):
        """The file names of each offer this phone received so far, one entry per transfer."""
        try:
            while True:
                self.seen.append(self.lines.get_nowait())
        except queue.Empty:
            pass
        offers = {}
        for line in self.seen:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            info = event.get("info", {})
            if event.get("event") == "transfer" and info.get("state") == "Offered":
                offers.setdefault(info.get("id"), info.get("names"))
        return list(offers.values())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def trusted_ids(data):
    try:
        with open(os.path.join(data, "trusted.json")) as f:
            return {p["name"]: p["id"] for p in json.load(f)}
    except (OSError, ValueError):
        return None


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
        (screen coordinates x0, y0, x1, y1); returns their centre."""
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

        # The code's width on screen: the white run across its top border.
        x, y = h.window_origin(window)

        def qr_width():
            shot = h.Screenshot()
            row = [shot.pixel(px, y + 108) == WHITE for px in range(x + 240, x + 600)]
            return max((len(run) for run in "".join("W" if w else "." for w in row).split(".")), default=0)
        self.assertTrue(h.wait_until(lambda: qr_width() == 240), qr_width())
        # Narrower than 560 for the content, the code shrinks to 200 and the
        # steps move under it, leaving its right side empty.
        subprocess.run(["xdotool", "windowsize", window, "820", "660"], check=True)
        self.assertTrue(h.wait_until(lambda: qr_width() == 200), qr_width())
        self.assertEqual(h.wait_until(lambda: decode_qr(window), timeout=30, step=0.2), uri)
        shot = h.Screenshot()
        self.assertEqual(points(shot, x + 480, y + 104, x + 780, y + 300, lambda p: p != h.CENTRAL), [])
        self.assertNotEqual(points(shot, x + 264, y + 330, x + 700, y + 560, lambda p: p != h.CENTRAL), [])

        subprocess.run(["xdotool", "windowsize", window, "980", "660"], check=True)
        self.assertTrue(h.wait_until(lambda: qr_width() == 240), qr_width())
        # "Copy code as text", the lowest thing in the steps' column, puts the
        # six digits on the clipboard, and a phone pairs with them.
        column = (x + 536, y + 104, x + 720, y + 600)
        label = clusters(points(h.Screenshot(), *column, lambda p: p != h.CENTRAL))[-1]
        click(*label)
        code = h.wait_until(lambda: (lambda t: t if t.isdigit() and len(t) == 6 else None)(subprocess.run(
            ["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout))
        self.assertIsNotNone(code, "no code on the clipboard")
        move_away(x, y)
        params = dict(kv.split("=", 1) for kv in uri.split("?", 1)[1].split("&"))
        pair = subprocess.run([h.PEER, "--data-dir", os.path.join(self.root, "phone"), "pair", "--host",
                               os.environ["TAVO_TEST_ADDRESS"], "--port", params["p"], "--code", code],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(pair.returncode, 0, pair.stderr)
        self.assertEqual(len(trusted_ids(os.path.join(app.root, "data"))), 1)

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

    def row_centres(self, app, x, y, count):
        """The vertical middles of the device rows once `count` of them show
        a connected device's green status dot."""
        content = (x + 340, y + 100, x + 370, y + 400)  # where the dots are

        def dots():
            found = clusters(points(h.Screenshot(), *content, lambda p: p == SUCCESS))
            return found if len(found) == count else None
        found = h.wait_until(dots, timeout=30, step=0.2)
        if found is None:
            save_screen(f"{count} connected rows")
        self.assertIsNotNone(found, f"{count} connected rows never showed; " + app.stderr_text()[-2000:])
        # The dot sits on the status line, 10 px below the row's middle.
        return [dot_y - 10 for _, dot_y in found]

    def open_options(self, x, y, mid):
        """Clicks the row's "Options", just left of its enabled "Send files"
        (the wide run of the secondary fill at the row's right end, under the
        label); returns the region the popup opens in."""
        def send_left():
            shot = h.Screenshot()
            row = "".join("S" if shot.pixel(px, mid + 13) == SECONDARY_FILL else "." for px in range(x, x + 940))
            start = row.rstrip(".").rfind(".") + 1
            return start if len(row.rstrip(".")) - start > 40 else None
        left = h.wait_until(send_left, step=0.2)
        if left is None:
            save_screen("no Send files")
        self.assertIsNotNone(left, f"no enabled Send files button on the row at {mid - y}")
        click(x + left - 8 - 14, mid)
        return (x + 300, mid + 10, x + 975, mid + 260)

    def test_device_row_options_and_removal(self):
        app = self.start()
        uri = app.wait_started()
        # A name of 10,000 characters, right-to-left text and emoji among
        # them: Tavo keeps its first 64, which are still cut to the row and
        # leave its controls where they are.
        name = ("😀" * 16 + "שלום עולם " * 3 + "W" * 18) + "y" * (10000 - 64)
        self.assertEqual(len(name), 10000)
        phone = Phone(os.path.join(self.root, "phone"), name, uri)
        name = name[:64]
        try:
            data = os.path.join(app.root, "data")
            peer_id = trusted_ids(data)[name]
            self.assertTrue(h.wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=60))
            window = h.wait_until(h.visible_windows)[0]
            x, y = h.window_origin(window)
            move_away(x, y)
            [mid] = self.row_centres(app, x, y, 1)

            # The popup: the clipboard switch is the one that is on.
            popup = self.open_options(x, y, mid)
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
            self.find(row_band, lambda p: p == DANGER_FILL, '"Remove"', app)
            remove_left = min(p[0] for p in points(h.Screenshot(), *row_band, lambda p: p == DANGER_FILL))
            click(remove_left - 8 - 12, mid)  # "Keep"
            self.wait_gone(row_band, lambda p: p == DANGER_FILL, "the confirmation")
            self.assertEqual(trusted_ids(data), {name: peer_id})

            move_away(x, y)
            popup = self.open_options(x, y, mid)
            rx, ry = self.find(popup, lambda p: p == DANGER_FILL, '"Remove this device…"', app)
            click(rx, ry)
            rx, ry = self.find(row_band, lambda p: p == DANGER_FILL, '"Remove"', app)
            click(rx, ry)
            self.assertTrue(h.wait_until(lambda: trusted_ids(data) == {}), trusted_ids(data))
            # Its preferences leave the settings file just after.
            self.assertTrue(h.wait_until(lambda: shared() is None), shared())
        finally:
            phone.stop()

    def test_dropped_files_go_through_the_send_flow(self):
        app = self.start()
        uri = app.wait_started()
        self.assertTrue(h.wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=60))
        window = h.wait_until(h.visible_windows)[0]
        x, y = h.window_origin(window)
        move_away(x, y)
        dropped = os.path.join(self.root, "notes été.txt")
        with open(dropped, "w") as f:
            f.write("some notes\n")

        def drop():
            subprocess.run([DROP, window, str(x + 600), str(y + 300), dropped], check=True, timeout=60)

        def selected_nav_top():
            runs = h.Screenshot().runs(x + 26, y, y + 400, h.SELECTED_ROW)
            return runs[0][0] - y if len(runs) == 1 else None
        devices_top = h.wait_until(selected_nav_top)
        self.assertIsNotNone(devices_top)

        # No device: the status says so, and nothing is offered.
        overlay = (x + 980 - 28 - 10, y + 660 - 24 - 20)
        toasts = h.toasts()  # the session's notification server outlives each test
        drop()
        self.assertTrue(h.wait_until(lambda: h.Screenshot().pixel(*overlay) == SECONDARY_FILL), "no status shown")
        self.assertNotIn("EVENT transfer", app.stderr_text())
        self.assertEqual(h.toasts(), toasts)
        self.assertEqual(selected_nav_top(), devices_top)

        phones = []
        try:
            # One connected device: the files go straight to it, and the
            # window shows Transfers.
            phones.append(Phone(os.path.join(self.root, "phone-a"), "Phone A", uri))
            self.row_centres(app, x, y, 1)
            drop()
            self.assertTrue(h.wait_until(lambda: phones[0].offered() == [["notes été.txt"]], timeout=30),
                            (phones[0].seen, app.stderr_text()[-3000:]))
            self.assertTrue(h.wait_until(lambda: selected_nav_top() == devices_top + h.ROW_HEIGHT))
            click(x + 100, y + devices_top + h.ROW_HEIGHT // 2)  # back to Devices

            # A second device, paired with the code "Add device" shows.
            header = (x + 900, y + 30, x + 935, y + 95)
            ax, ay = self.find(header, is_gradient, '"Add device"', app)
            click(ax, ay)
            second_uri = h.wait_until(lambda: decode_qr(window), timeout=30, step=0.2)
            self.assertTrue(second_uri and second_uri != uri, second_uri)
            phones.append(Phone(os.path.join(self.root, "phone-b"), "Phone B", second_uri))
            move_away(x, y)
            first, _ = self.row_centres(app, x, y, 2)

            # Phone A becomes a favourite through its options (the switch that is off).
            popup = self.open_options(x, y, first)
            kx, ky = self.find(popup, lambda p: p == h.hex_rgb("#C4CFE4"), "the favourite switch", app)
            click(kx, ky)
            favorite_id = trusted_ids(os.path.join(app.root, "data"))["Phone A"]

            def favorite():
                try:
                    with open(os.path.join(app.root, "data", "settings.json")) as f:
                        return json.load(f)["device_prefs"][favorite_id]["favorite"]
                except (OSError, ValueError, KeyError):
                    return None
            self.assertTrue(h.wait_until(favorite))
            click(x + 100, y + 500)  # outside: the popup closes
            self.wait_gone(popup, lambda p: p == DANGER_FILL, "the options popup")

            # Several connected: the "Send to…" dialog, the favourite ticked
            # first, then Phone B unticked.
            move_away(x, y)
            drop()
            dialog = (x + 500, y + 150, x + 501, y + 560)
            ticked = h.hex_rgb("#142642")

            def dialog_rows():
                shot = h.Screenshot()
                on = shot.runs(x + 500, y + 150, y + 560, ticked)
                return (on, shot.runs(x + 500, y + 150, y + 560, SECONDARY_FILL)) if on else None
            rows = h.wait_until(dialog_rows, step=0.2)
            if rows is None:
                save_screen("send-to dialog")
            self.assertIsNotNone(rows, "no Send to dialog")
            [(ticked_top, _)], [(other_top, other_end)] = rows
            self.assertLess(ticked_top, other_top)
            click(x + 500, (other_top + other_end) // 2)
            self.assertTrue(h.wait_until(lambda: len(h.Screenshot().runs(x + 500, y + 150, y + 560, ticked)) == 2))
            # "Send to 2 devices", under the rows.
            sx, sy = self.find((x + 480, other_end, x + 481, y + 600), is_gradient, '"Send"', app)
            click(sx, sy)
            self.assertTrue(h.wait_until(lambda: len(phones[0].offered()) == 2 and len(phones[1].offered()) == 1),
                            phones[0].seen + phones[1].seen)
            self.assertEqual(phones[0].offered()[1], ["notes été.txt"])
            self.assertEqual(phones[1].offered(), [["notes été.txt"]])
            self.assertTrue(h.wait_until(lambda: selected_nav_top() == devices_top + h.ROW_HEIGHT))
            self.wait_gone(dialog, lambda p: p == ticked, "the Send to dialog")

            # On the Transfers page too a drop opens the dialog; "Cancel",
            # under "Send", closes it and sends nothing.
            drop()
            self.find(dialog, lambda p: p == ticked, "the Send to dialog on Transfers", app)
            shot = h.Screenshot()
            send_button = [yy for yy in range(y + 150, y + 600) if is_gradient(shot.pixel(x + 620, yy))]
            self.assertTrue(send_button, "no Send button")
            click(x + 490, max(send_button) + 8 + 19)
            self.wait_gone(dialog, lambda p: p == ticked, "the Send to dialog")
            self.assertEqual((len(phones[0].offered()), len(phones[1].offered())), (2, 1))
        finally:
            for phone in phones:
                phone.stop()


if __name__ == "__main__":
    h.TAVO, h.PEER, h.CLOSE_WINDOW, DROP = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]], verbosity=2)
