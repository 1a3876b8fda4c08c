"""The system's main job on this one machine, on loopback: the project's
fake service, a host paired in a temporary sandbox with a PIN and started,
and the viewer driver connecting as another device of the same account
(phone approval, PIN, a few seconds of pictures, a key, a clipboard text and
a small file). Each step is printed with its time as it happens; the last
line names the PNG of the last picture received. Everything started here is
stopped and the sandboxes are removed at the end (the PNG is kept)."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from viewer_rig import HOST_NAME, PIN, ViewerRig, read_clipboard  # noqa: E402

START = time.monotonic()


def step(text):
    print("[%7.3f s] %s" % (time.monotonic() - START, text), flush=True)


def main():
    out_dir = tempfile.mkdtemp(prefix="mirovex-demo-")
    png = os.path.join(out_dir, "last-picture.png")
    step("starting the fake service, the host sandbox (PIN %s) and the host" % PIN)
    with ViewerRig(screen=(1280, 720)) as rig:
        step("host %s is online at the gateway %s" % (HOST_NAME, rig.svc.ws_url))
        note = rig.viewer_box.path("hello.txt")
        with open(note, "w") as f:
            f.write("Mirovex 데모에서 보낸 파일\n")
        step("viewer device connects: approval by poll, PIN, key KeyA, clipboard text, file hello.txt")
        run = rig.driver("--approve", "poll", "--pin", PIN, "--text", "안녕하세요, Mirovex", "--key", "KeyA",
                         "--file", note, "--stream-secs", "4", "--png", png)
        shown = 0
        while run.proc.poll() is None or shown < len(run.out.lines):
            lines = run.out.lines
            while shown < len(lines):
                if not lines[shown].startswith("{"):
                    print("    viewer " + lines[shown], flush=True)
                shown += 1
            time.sleep(0.05)
        report = run.report()
        step("session ended: %s" % report.get("end"))
        step("frames decoded: %d at %dx%d, first picture %.0f ms after pin_ok" % (
            report.get("framesDecoded", 0), report.get("width", 0), report.get("height", 0),
            report.get("pinOkToFirstPictureMs", -1)))
        step("host clipboard now reads: %r" % read_clipboard(rig.host_clipboard))
        saved = os.path.join(rig.host_downloads, "hello.txt")
        step("file on the host: %s" % ("saved" if os.path.exists(saved) else "missing"))
        step("stopping the host and the fake service, removing the sandboxes")
    if not os.path.exists(png):
        step("no picture was received")
        shutil.rmtree(out_dir, ignore_errors=True)
        return 1
    step("last picture: %s" % png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
