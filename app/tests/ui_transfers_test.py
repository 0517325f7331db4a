"""The window's offer banners, Transfers page and Settings page, driven like a
person would: the real `tavo` on a private X display, a paired `tavo-peer`
as the phone, clicks with xdotool, and the effects checked on disk, in the
phone's output and on the screen.

    ui_transfers_test.py TAVO TAVO_PEER X_CLOSE_WINDOW [unittest arguments]
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import app_process_test as h  # noqa: E402

BANNER_FILL = h.hex_rgb("#0F1E38")
CARD_FILL = h.hex_rgb("#101A2E")
ACCENT = h.hex_rgb("#4DABFF")
KNOB_ON = h.hex_rgb("#FFFFFF")
KNOB_OFF = h.hex_rgb("#C4CFE4")
CONTROL_FILL = h.hex_rgb("#17243E")  # secondary buttons, the status overlay

NAV_WIDTH = 224
CONTENT_LEFT = NAV_WIDTH + 40
WINDOW_W, WINDOW_H = 980, 660


def click(x, y):
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    subprocess.run(["xdotool", "click", "1"], check=True)


def press(key):
    """A key held for a fifth of a second. ImGui 1.86's GLFW backend reads
    whether a key is down at the start of each frame, so a press and
    release that both arrive between two frames are never seen; a person's
    key press lasts longer than that, and so does this one (but not as long
    as ImGui's 0.275 s before a held key repeats)."""
    subprocess.run(["xdotool", "keydown", key], check=True)
    time.sleep(0.2)
    subprocess.run(["xdotool", "keyup", key], check=True)


def near(p, colour, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(p, colour))


def is_gradient(p):
    """A pixel of the primary button's blue-to-green fill (not its text)."""
    return p[1] > 150 and p[0] < 120


class Phone:
    """A paired tavo-peer, connected, whose output lines are collected."""

    def __init__(self, root, uri, name="Phone"):
        self.dir = os.path.join(root, "phone")
        pair = subprocess.run([h.PEER, "--data-dir", self.dir, "--name", name, "pair", "--uri", uri],
                              capture_output=True, text=True, timeout=60)
        assert pair.returncode == 0, pair.stderr
        params = dict(kv.split("=", 1) for kv in uri.split("?", 1)[1].split("&"))
        self.proc = subprocess.Popen(
            [h.PEER, "--data-dir", self.dir, "--name", name, "connect", "--host", os.environ["TAVO_TEST_ADDRESS"],
             "--port", params["p"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        assert self.wait_for(lambda e: e.get("event") == "peer_connected", timeout=60), self.seen

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.put(json.loads(line))
            except ValueError:
                pass

    def _next(self, timeout):
        try:
            event = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        self.seen.append(event)
        return event

    def wait_for(self, pred, timeout=30):
        """The first line from now on that `pred` accepts, else None. Lines
        already seen count too."""
        for event in self.seen:
            if pred(event):
                return event
        found = h.wait_until(lambda: (lambda e: e if e is not None and pred(e) else None)(self._next(0.2)),
                             timeout=timeout)
        return found

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def replies(self, name, count, timeout=60):
        """The next `count` replies named `name`, in order."""
        out = []
        while len(out) < count:
            event = self._next(timeout)
            assert event is not None, ("no reply", name, self.seen[-5:])
            if event.get("reply") == name:
                out.append(event)
        return out

    def offer(self, path):
        self.send({"cmd": "offer", "paths": [path]})
        reply = self.replies("offer", 1)[0]
        assert "transfer_id" in reply, reply
        return reply["transfer_id"]

    def state_of(self, transfer_id, state):
        return self.wait_for(lambda e: e.get("event") == "transfer" and e["info"]["id"] == transfer_id
                             and e["info"]["state"] == state)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class WindowTest(h.AppTest):
    def launch(self, env=None):
        app = self.start(env=env)
        uri = app.wait_started()
        self.assertTrue(h.wait_until(lambda: "FRAME first" in app.stderr_text(), timeout=90), app.stderr_text())
        windows = h.wait_until(h.visible_windows)
        self.assertEqual(len(windows), 1)
        self.app = app
        self.window = windows[0]
        self.x, self.y = h.window_origin(windows[0])
        return uri

    def connect_phone(self, uri, name="Phone"):
        phone = Phone(self.root, uri, name)
        self.addCleanup(phone.stop)
        return phone

    def shot(self):
        return h.Screenshot()

    def screen_until(self, pred, timeout=30):
        """The first screenshot that `pred` accepts (a sanitizer build draws
        slowly), else fails the test."""
        found = h.wait_until(lambda: (lambda s: s if pred(s) else None)(self.shot()), timeout=timeout)
        self.assertIsNotNone(found, self.app.stderr_text()[-3000:])
        return found

    def selected_nav_top(self, shot):
        runs = shot.runs(self.x + 26, self.y, self.y + 400, h.SELECTED_ROW)
        self.assertEqual(len(runs), 1, runs)
        return runs[0][0]

    def runs_of(self, shot, column, colour, min_len):
        return [r for r in shot.runs(self.x + column, self.y, self.y + WINDOW_H, colour) if r[1] - r[0] >= min_len]

    def banners(self, shot):
        # Inside the banners' left padding: no text there.
        return self.runs_of(shot, CONTENT_LEFT + 8, BANNER_FILL, 30)

    def rightmost(self, shot, y, pred, left=CONTENT_LEFT):
        for px in range(self.x + WINDOW_W - 20, self.x + left, -1):
            if pred(shot.pixel(px, y)):
                return px
        return None

    def click_accept_in(self, shot, run):
        """Clicks the primary (Accept) button in the band `run` of rows;
        returns where its right edge is."""
        mid = (run[0] + run[1]) // 2
        right = self.accept_edge(shot, mid)
        self.assertIsNotNone(right, run)
        click(right - 12, mid)
        return right, mid

    def accept_edge(self, shot, y):
        """The right edge of a primary button on row y: buttons sit on the
        right, clear of the texts (whose "Done" and progress colours would
        pass for the button's fill)."""
        return self.rightmost(shot, y, is_gradient, left=WINDOW_W - 380)

    def settings_file(self):
        with open(os.path.join(self.app.root, "data", "settings.json")) as f:
            return json.load(f)

    def save_folder(self):
        return os.path.join(os.environ["HOME"], "Downloads", "Tavo")

    def file_named(self, name, content):
        path = os.path.join(self.root, "outbox", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        return path


class Offers(WindowTest):
    def badge(self, shot, transfers_mid):
        """The badge's pixels, or None when there is no badge."""
        cx = self.x + NAV_WIDTH - 14 - 20 - 10
        ring = [shot.pixel(cx - 8, transfers_mid), shot.pixel(cx + 8, transfers_mid),
                shot.pixel(cx, transfers_mid - 8), shot.pixel(cx, transfers_mid + 8)]
        if any(p != ACCENT for p in ring):
            return None
        return b"".join(shot.pixel(px, py) for py in range(transfers_mid - 7, transfers_mid + 8)
                        for px in range(cx - 7, cx + 8))

    def test_banners_badge_and_the_transfers_page(self):
        uri = self.launch()
        # Names far wider than a banner or a row, right-to-left and emoji:
        # they are cut to the width and the layout holds.
        phone = self.connect_phone(uri, "📱" + "שלום עולם " * 15 + "🙂" * 20)
        long = "😀ملف" * 8 + "-"
        contents = {long + "a.txt": "first file\n", long + "b.txt": "second file\n", long + "c.txt": "third file\n"}
        a, b, c = contents
        ids = {name: phone.offer(self.file_named(name, body)) for name, body in contents.items()}

        # Three waiting offers: three banners above the page and the badge on
        # the Transfers row.
        shot = self.screen_until(lambda s: len(self.banners(s)) == 3, timeout=60)
        banners = self.banners(shot)
        self.assertEqual(len({end - start for start, end in banners}), 1, banners)
        edges = {self.accept_edge(shot, (start + end) // 2) for start, end in banners}
        self.assertEqual(len(edges), 1, edges)
        self.assertLess(edges.pop(), self.x + WINDOW_W - 40, "Accept stays inside the banner")
        nav_top = self.selected_nav_top(shot)  # Devices
        transfers_mid = nav_top + h.ROW_HEIGHT + h.ROW_HEIGHT // 2
        three = self.badge(shot, transfers_mid)
        self.assertIsNotNone(three, "badge")

        # Accept on the first banner (the oldest offer): the phone is told,
        # sends the file, and it lands in the save folder.
        self.click_accept_in(shot, self.banners(shot)[0])
        self.assertTrue(phone.state_of(ids[a], "Completed"), phone.seen[-5:])
        saved = os.path.join(self.save_folder(), a)
        self.assertTrue(h.wait_until(lambda: os.path.exists(saved)), os.listdir(self.root))
        with open(saved) as f:
            self.assertEqual(f.read(), contents[a])
        shot = self.screen_until(lambda s: len(self.banners(s)) == 2)
        two = self.badge(shot, transfers_mid)
        self.assertIsNotNone(two)
        self.assertNotEqual(two, three, "the badge's count changed")

        # Decline on what is now the first banner: b.txt.
        mid = sum(self.banners(shot)[0]) // 2
        right = self.accept_edge(shot, mid)
        click(right + 8 + 30, mid)  # Decline sits 8 px right of Accept
        self.assertTrue(phone.state_of(ids[b], "Declined"), phone.seen[-5:])
        shot = self.screen_until(lambda s: len(self.banners(s)) == 1)
        self.assertFalse(os.path.exists(os.path.join(self.save_folder(), b)))

        # The Transfers page lists all three, newest first, and has no
        # banners of its own; Accept in c.txt's row (the top one) works too.
        click(self.x + 100, transfers_mid)
        shot = self.screen_until(lambda s: self.selected_nav_top(s) == nav_top + h.ROW_HEIGHT
                                 and len(self.runs_of(s, CONTENT_LEFT + 6, CARD_FILL, 60)) == 3)
        self.assertEqual(self.banners(shot), [])
        rows = self.runs_of(shot, CONTENT_LEFT + 6, CARD_FILL, 60)
        self.click_accept_in(shot, rows[0])
        self.assertTrue(phone.state_of(ids[c], "Completed"), phone.seen[-5:])
        saved = os.path.join(self.save_folder(), c)
        self.assertTrue(h.wait_until(lambda: os.path.exists(saved)))
        # Nothing waits any more: the badge is gone.
        self.screen_until(lambda s: self.badge(s, transfers_mid) is None)

        # Answered and done, c.txt's row offers no Accept any more.
        shot = self.shot()
        rows = self.runs_of(shot, CONTENT_LEFT + 6, CARD_FILL, 60)
        self.assertEqual(len(rows), 3)
        self.assertIsNone(self.accept_edge(shot, sum(rows[0]) // 2))
        self.assertIsNone(self.app.proc.poll())

    def test_a_thousand_transfers(self):
        uri = self.launch(env={"TAVO_PAGE": "transfers"})
        phone = self.connect_phone(uri)
        path = self.file_named("many.txt", "x")
        # The PC keeps at most 16 offers waiting from one device: offer and
        # cancel in batches; each cancelled offer stays in the list.
        total = 1000
        batch = 10
        ids = []
        while len(ids) < total:
            for _ in range(batch):
                phone.send({"cmd": "offer", "paths": [path]})
            got = [r["transfer_id"] for r in phone.replies("offer", batch)]
            for tid in got:
                phone.send({"cmd": "cancel", "transfer_id": tid})
            phone.replies("cancel", batch)
            ids.extend(got)
        last = ids[-1]
        self.assertTrue(phone.wait_for(lambda e: e.get("event") == "transfer" and e["info"]["id"] == last
                                       and e["info"]["state"] == "Cancelled", timeout=60))

        # The page draws the card from top to bottom of the view while the
        # rows are many.
        column = CONTENT_LEFT + 6
        shot = self.screen_until(lambda s: len(self.runs_of(s, column, CARD_FILL, 60)) >= 5, timeout=60)
        first_rows = self.runs_of(shot, column, CARD_FILL, 60)

        # Only the rows in view are built, and one more each side: keyboard
        # navigation still walks on past the last row in view, and the list
        # scrolls to follow it.
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True)
        click(self.x + NAV_WIDTH + 12, self.y + 300)

        def scrolled(rows):
            return lambda s: len(self.runs_of(s, column, CARD_FILL, 60)) >= 5 \
                and self.runs_of(s, column, CARD_FILL, 60) != rows
        for _ in range(40):
            press("Down")
            if h.wait_until(lambda: scrolled(first_rows)(self.shot()), timeout=2):
                break
        shot = self.screen_until(scrolled(first_rows))

        # The mouse wheel far down still shows rows.
        rows = self.runs_of(shot, column, CARD_FILL, 60)
        subprocess.run(["xdotool", "mousemove", "--sync", str(self.x + 600), str(self.y + 400)], check=True)
        subprocess.run(["xdotool", "click", "--repeat", "40", "--delay", "20", "5"], check=True)
        shot = self.screen_until(scrolled(rows))
        self.assertIsNone(self.app.proc.poll(), self.app.stderr_text()[-3000:])

        # Back at the top, "Clear history" (every one is finished) empties
        # the page.
        subprocess.run(["xdotool", "click", "--repeat", "80", "--delay", "10", "4"], check=True)
        shot = self.screen_until(lambda s: s.pixel(self.x + CONTENT_LEFT + 6, self.y + 150) == CARD_FILL
                                 and self.rightmost(s, self.y + 59, lambda p: p == CONTROL_FILL) is not None)
        right = self.rightmost(shot, self.y + 59, lambda p: p == CONTROL_FILL)
        click(right - 15, self.y + 59)
        self.screen_until(lambda s: self.runs_of(s, column, CARD_FILL, 60) == [])
        self.assertIsNone(self.app.proc.poll())


class SettingsPage(WindowTest):
    def knobs(self, shot):
        """The switches' knobs top to bottom as (x, y, on)."""
        points = []
        for py in range(self.y + 80, self.y + 460):
            for px in range(self.x + 820, self.x + WINDOW_W - 10):
                p = shot.pixel(px, py)
                if p == KNOB_ON or p == KNOB_OFF:
                    points.append((px, py, p == KNOB_ON))
        groups = []
        for px, py, on in points:
            if groups and py - groups[-1][-1][1] <= 2:
                groups[-1].append((px, py, on))
            else:
                groups.append([(px, py, on)])
        out = []
        for g in groups:
            if len(g) < 20:
                continue
            xs = [p[0] for p in g]
            ys = [p[1] for p in g]
            out.append(((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2,
                        sum(p[2] for p in g) > len(g) // 2))
        return out

    def knob_states(self, shot):
        return [on for _, _, on in self.knobs(shot)]

    def test_switches_write_settings_and_start_at_sign_in(self):
        self.launch(env={"TAVO_PAGE": "settings"})
        shot = self.screen_until(lambda s: self.knob_states(s) == [True, True, False], timeout=60)
        send, receive, autostart = self.knobs(shot)

        # "Send what I copy" off: written to settings.json at once.
        click(send[0], send[1])
        self.assertTrue(h.wait_until(lambda: self.settings_file().get("send_clipboard") is False),
                        self.settings_file())
        self.assertTrue(self.settings_file().get("receive_clipboard"))
        self.screen_until(lambda s: self.knob_states(s) == [False, True, False])

        # "Start Tavo when I sign in": the autostart entry appears and goes.
        entry_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart")
        entry = os.path.join(entry_dir, "tavo.desktop")
        click(autostart[0], autostart[1])
        self.assertTrue(h.wait_until(lambda: os.path.exists(entry)))
        with open(entry) as f:
            self.assertIn("--background", f.read())
        shot = self.screen_until(lambda s: self.knob_states(s) == [False, True, True])
        autostart = self.knobs(shot)[2]
        click(autostart[0], autostart[1])
        self.assertTrue(h.wait_until(lambda: not os.path.exists(entry)))
        shot = self.screen_until(lambda s: self.knob_states(s) == [False, True, False])
        autostart = self.knobs(shot)[2]

        # A file where the autostart folder should be: the write is refused,
        # the switch goes back to off, the status says why, and nothing on
        # disk changed.
        shutil.rmtree(entry_dir, ignore_errors=True)
        with open(entry_dir, "w") as f:
            f.write("in the way")
        click(autostart[0], autostart[1])
        overlay = (self.x + WINDOW_W - 28 - 6, self.y + WINDOW_H - 24 - 5)
        shot = self.screen_until(lambda s: s.pixel(*overlay) == CONTROL_FILL)
        self.screen_until(lambda s: self.knob_states(s) == [False, True, False])
        with open(entry_dir) as f:
            self.assertEqual(f.read(), "in the way")
        # The clipboard switches were not written by the refused change.
        self.assertIs(self.settings_file().get("send_clipboard"), False)
        self.assertIsNone(self.app.proc.poll())

    def test_keyboard_reaches_and_flips_a_switch(self):
        self.launch(env={"TAVO_PAGE": "settings"})
        self.screen_until(lambda s: self.knob_states(s) == [True, True, False], timeout=60)
        # Without a window manager the window gets the keyboard only when
        # asked. The arrows then move the focus ring through the panel's
        # rows and the page's controls; Down from the first switch reaches
        # the second, and Space flips it.
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True)
        click(self.x + NAV_WIDTH + 12, self.y + 300)

        def ring_at(s):
            """Which switch (0, 1, 2) shows the focus ring, by the ring's top
            edge above the switch's middle; None for no switch."""
            for i, (kx, ky, on) in enumerate(self.knobs(s)):
                middle = kx - 10 if on else kx + 10
                if any(near(s.pixel(middle, ky + dy), ACCENT) for dy in range(-18, -12)):
                    return i
            return None

        def move_to(target):
            # A press can be lost (it fell between two slow frames) or, held
            # across two, repeat: move one step at a time towards the target
            # from where the ring is seen, until it is there.
            seen = None
            for _ in range(12):
                at = ring_at(self.shot())
                if at == target:
                    return
                if at is not None:
                    seen = at
                press("Down" if (at is None and seen is None) or (at is not None and at < target) else "Up")
                h.wait_until(lambda: ring_at(self.shot()) != at, timeout=10)
            self.fail(f"no focus ring on switch {target}")
        move_to(0)
        move_to(1)
        # Space activates on its press only, so holding it until the switch
        # moved cannot flip it twice.
        subprocess.run(["xdotool", "keydown", "space"], check=True)
        try:
            self.screen_until(lambda s: self.knob_states(s) == [True, False, False])
        finally:
            subprocess.run(["xdotool", "keyup", "space"], check=True)
        self.assertTrue(h.wait_until(lambda: os.path.exists(os.path.join(self.app.root, "data", "settings.json"))
                                     and self.settings_file().get("receive_clipboard") is False),
                        self.app.stderr_text()[-2000:])
        self.assertIs(self.settings_file().get("send_clipboard"), True)


if __name__ == "__main__":
    h.TAVO, h.PEER, h.CLOSE_WINDOW = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
