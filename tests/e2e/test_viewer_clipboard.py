"""The viewer's own clipboard limit against our own console host, whose own
limit is twice as large: 1,048,576 bytes are sent, 1,048,577 are not."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from viewer_rig import PIN, ViewerRig, read_clipboard, wait_until, write_clipboard  # noqa: E402


def text_of(size):
    """A text of `size` UTF-8 bytes in three-byte characters, well within the
    clipboard's read limit in UTF-16 units."""
    return "一" * (size // 3) + "a" * (size % 3)


class ClipboardLimit(unittest.TestCase):
    def test_viewer_sends_up_to_one_mebibyte(self):
        rig = ViewerRig()
        self.addCleanup(rig.close)
        rig.set_host_clipboard("host")
        run = rig.driver("--approve", "poll", "--pin", PIN, "--stream-secs", "15")
        run.wait_line("first picture decoded", 90)
        over, largest = text_of(1048577), text_of(1048576)
        self.assertEqual((len(over.encode()), len(largest.encode())), (1048577, 1048576))
        write_clipboard(rig.viewer_clipboard, over)
        time.sleep(3)  # four of the viewer's clipboard ticks
        self.assertFalse(read_clipboard(rig.host_clipboard) == over, "the 1,048,577-byte text reached the host")
        write_clipboard(rig.viewer_clipboard, largest)
        wait_until(lambda: read_clipboard(rig.host_clipboard) == largest, 10, "the largest text on the host")
        report = run.report(60)
        self.assertEqual(run.phases(report)[-2:], ["Streaming", "Ended"], report["output"])


if __name__ == "__main__":
    unittest.main()
