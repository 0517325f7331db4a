"""Drives a real `tavo` with sample state and saves a screenshot of each
page: the pairing screen, Devices with a phone, an offer banner,
Transfers, Settings and How to use.

    make.py TAVO TAVO_PEER OUT_DIR    (run by make.sh)
"""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "tests"))
import app_process_test as h  # noqa: E402


def shoot(window, path):
    subprocess.run(["import", "-silent", "-window", window, path], check=True)
    print("wrote", path)


def settle(app, frames=3):
    """Waits until a few more frames were drawn."""
    start = h.frame_count(app)
    h.wait_until(lambda: h.frame_count(app) >= start + frames, timeout=30)


class Phone:
    """A tavo-peer that paired with the app and stays connected."""

    def __init__(self, root, name, platform, uri):
        self.dir = os.path.join(root, name.replace(" ", "-"))
        subprocess.run([h.PEER, "--data-dir", self.dir, "--name", name, "--platform", platform,
                        "pair", "--uri", uri], check=True, capture_output=True, timeout=60)
        params = dict(kv.split("=", 1) for kv in uri.split("?", 1)[1].split("&"))
        self.proc = subprocess.Popen([h.PEER, "--data-dir", self.dir, "--name", name, "--platform", platform,
                                      "connect", "--host", os.environ["TAVO_TEST_ADDRESS"], "--port", params["p"]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout], daemon=True).start()

    def wait_for(self, text, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if text in self.lines.get(timeout=0.5):
                    return True
            except queue.Empty:
                pass
        return False

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def nav_click(app, x, y, row, devices_top):
    # ImGui sees a press only over what the pointer hovered the frame before.
    subprocess.run(["xdotool", "mousemove", str(x + 100), str(y + devices_top + row * h.ROW_HEIGHT + 20)],
                   check=True)
    settle(app, 2)
    subprocess.run(["xdotool", "click", "1"], check=True)
    settle(app, 2)
    # Off the rows again, so no hover shows in the picture.
    subprocess.run(["xdotool", "mousemove", str(x + 960), str(y + 640)], check=True)


def main():
    h.TAVO, h.PEER, out = sys.argv[1:4]
    root = tempfile.mkdtemp(prefix="tavo-shots-")
    files = os.path.join(root, "files")
    os.makedirs(files)
    samples = [("Holiday photos.zip", 48_500_000), ("Boarding pass.pdf", 182_000), ("Notes.txt", 4_200)]
    for name, size in samples:
        with open(os.path.join(files, name), "wb") as f:
            f.truncate(size)

    os.makedirs(os.path.join(root, "pc"))
    app = h.App(os.path.join(root, "pc"), env={"TAVO_DEBUG_FRAMES": "1", "TAVO_DEVICE_NAME": "Studio PC"})
    phones = []
    try:
        uri = app.wait_started()
        window = h.wait_until(h.visible_windows, timeout=60)[0]
        x, y = h.window_origin(window)
        # No window manager gives it focus, and ImGui follows the pointer
        # only in a focused window.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        subprocess.run(["xdotool", "mousemove", str(x + 960), str(y + 640)], check=True)
        settle(app)
        shoot(window, os.path.join(out, "pairing.png"))

        phones.append(Phone(root, "Maya's phone", "android", uri))
        phones[0].wait_for('"peer_connected"')
        runs = h.Screenshot().runs(x + 26, y, y + 400, h.SELECTED_ROW)
        devices_top = runs[0][0] - y
        settle(app)
        shoot(window, os.path.join(out, "devices.png"))

        phones[0].command('{"cmd":"offer","paths":["%s"]}' % os.path.join(files, samples[1][0]))
        phones[0].wait_for('"reply":"offer"')
        settle(app)
        shoot(window, os.path.join(out, "offer.png"))

        phones[0].command('{"cmd":"offer","paths":["%s","%s"]}' % (os.path.join(files, samples[0][0]),
                                                                     os.path.join(files, samples[2][0])))
        phones[0].wait_for('"reply":"offer"')
        nav_click(app, x, y, 1, devices_top)
        settle(app)
        shoot(window, os.path.join(out, "transfers.png"))
        nav_click(app, x, y, 2, devices_top)
        settle(app)
        shoot(window, os.path.join(out, "settings.png"))
        nav_click(app, x, y, 3, devices_top)
        settle(app)
        shoot(window, os.path.join(out, "how-to-use.png"))
    finally:
        for p in phones:
            p.stop()
        app.stop()


if __name__ == "__main__":
    main()
