"""The headless pair demo's own start-up checks: its X servers, and its proof that the viewer
shows the host's screen. Run by CTest (label "scripts") or `python3 -m unittest` from this folder."""

import importlib.machinery
import importlib.util
import os
import shutil
import stat
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_pair_demo():
    path = os.path.join(ROOT, "scripts", "pair-demo")
    loader = importlib.machinery.SourceFileLoader("pair_demo", path)
    module_spec = importlib.util.spec_from_loader("pair_demo", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


demo = load_pair_demo()

# A stand-in for Xvfb: it writes its display number to the -displayfd descriptor as Xvfb does, in
# two writes (the number, then the newline, a moment apart), and exits when a write fails, as Xvfb
# does ("Cannot write display number to fd"). NUMBER chooses what it says: "pid" (its own pid, so
# two copies differ), a fixed number, or "none" (it says nothing and exits). DIE_AFTER=1 makes it
# exit right after the line.
STAND_IN = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, sys, time
    fd = int(sys.argv[sys.argv.index("-displayfd") + 1])
    number = os.environ.get("NUMBER", "pid")
    if number == "none":
        sys.exit(1)
    if number == "pid":
        number = str(os.getpid() % 1000 + 100)
    try:
        os.write(fd, number.encode())
        time.sleep(0.3)
        os.write(fd, b"\\n")
    except OSError:
        sys.exit(1)
    os.close(fd)
    if os.environ.get("DIE_AFTER") == "1":
        sys.exit(1)
    while True:
        time.sleep(60)
    """)


class StartDisplays(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.xvfb = os.path.join(self.dir, "Xvfb")
        with open(self.xvfb, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.xvfb, stat.S_IRWXU)
        self.procs = demo.Processes()
        self.saved_env = dict(os.environ)

    def tearDown(self):
        self.procs.stop_all()
        os.environ.clear()
        os.environ.update(self.saved_env)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, **env):
        os.environ.update(env)
        return demo.start_displays(self.procs, self.xvfb, answers=lambda display: True)

    def test_a_number_written_in_two_pieces_gives_two_live_servers_of_their_own(self):
        (host, host_proc), (viewer, viewer_proc) = self.start(NUMBER="pid")
        self.assertRegex(host, r"^:\d+$")
        self.assertRegex(viewer, r"^:\d+$")
        self.assertNotEqual(host, viewer)
        # The newline reached the pipe: neither server gave up on its second write.
        self.assertIsNone(host_proc.poll())
        self.assertIsNone(viewer_proc.poll())

    def test_failures_are_said_not_papered_over(self):
        cases = [
            ({"NUMBER": "7"}, "both X servers named display :7"),
            ({"NUMBER": "none"}, "did not start"),
            ({"NUMBER": "pid", "DIE_AFTER": "1"}, "exited"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                with self.assertRaises(demo.DemoError) as raised:
                    self.start(**env)
                self.assertIn(message, str(raised.exception))
                self.procs.stop_all()
                for key in ("NUMBER", "DIE_AFTER"):
                    os.environ.pop(key, None)

    def test_a_server_that_does_not_answer_fails_the_start(self):
        os.environ["NUMBER"] = "pid"
        with self.assertRaises(demo.DemoError) as raised:
            demo.start_displays(self.procs, self.xvfb, answers=lambda display: False)
        self.assertIn("does not answer", str(raised.exception))


@unittest.skipUnless(shutil.which("convert"), "ImageMagick's convert is not installed")
class PatternInPicture(unittest.TestCase):
    def picture(self, colours):
        """A 160 x 90 picture of vertical bars in `colours`, written as PPM."""
        path = os.path.join(self.dir, "picture.ppm")
        width, height = 160, 90
        row = bytearray()
        for x in range(width):
            row += bytes(colours[x * len(colours) // width])
        with open(path, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (width, height))
            f.write(bytes(row) * height)
        return path

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_the_bars_are_counted_in_a_picture_and_absent_from_a_plain_one(self):
        shifted = [tuple(max(0, min(255, c + d)) for c, d in zip(bar, (-20, 15, -10))) for bar in demo.BARS]
        cases = [
            ("the pattern", demo.BARS, 8),
            ("the pattern after lossy coding", shifted, 8),
            ("a grey screen", [(128, 128, 128)], 0),
            # Near-white and near-black pass for two bars: the demo asks for six of eight.
            ("a desktop of light and dark greys", [(40, 44, 52), (230, 230, 230), (128, 128, 128)], 2),
        ]
        for name, colours, expected in cases:
            with self.subTest(name):
                self.assertEqual(demo.bars_seen(self.picture(colours)), expected)


class RouteWords(unittest.TestCase):
    def test_each_route_class_is_said_in_plain_words(self):
        self.assertIn("127.0.0.1 itself", demo.route_words("Direct (CONFIRMED_WAN, media to 127.0.0.1:5000)"))
        self.assertIn("local network", demo.route_words("Direct (CONFIRMED_LAN, media to 192.0.2.1:5000)"))
        self.assertIn("relay", demo.route_words("Relay (CONFIRMED_WAN, media to 127.0.0.1:5000)"))
        self.assertIn("no route class", demo.route_words("(not in the host's log)"))


class LatencyCoverage(unittest.TestCase):
    """The latency line reads the viewer's own counts and says what its figure covers."""

    LINE = ("[Viewer] GLASS-TO-GLASS frames=21 presented=103 awaitingClock=80 p50=31.6ms p95=44.0ms fps=20.6"
            " bitrate=0.04Mbps")

    def test_the_viewers_counts_are_read_from_its_line(self):
        self.assertEqual(demo.GLASS.findall(self.LINE), [("21", "103", "80", "31.6", "44.0", "20.6", "0.04")])

    def test_the_line_says_what_it_covers_and_why_any_frame_went_untimed(self):
        cases = [
            (("76", "76", "0"), "over all 76 frames presented in the last 5 s", None),
            (("21", "103", "82"), "over 21 of the 103 frames", "82 still wait for the host's first clock stamp"),
            (("21", "103", "80"), "over 21 of the 103 frames", "2 had no host stamp the viewer could use"),
        ]
        for counts, covers, why in cases:
            with self.subTest(counts=counts):
                words = demo.coverage(*counts)
                self.assertIn(covers, words)
                if why:
                    self.assertIn(why, words)
                else:
                    self.assertNotIn(";", words)


class SideBySide(unittest.TestCase):
    """Both main windows of `--pair` lie wholly on the screen, whatever its width; apart where it
    is wide enough for both."""

    def test_both_windows_fit_the_screen(self):
        w, h = demo.MAIN_WINDOW
        saved = demo.screen_size
        try:
            for width, height, apart in ((1920, 1080, False), (2016, 1080, True), (2560, 1440, True),
                                         (1280, 1024, False), (800, 600, False)):
                with self.subTest(screen=f"{width}x{height}"):
                    demo.screen_size = lambda display: (width, height)
                    (lx, ly), (rx, ry) = demo.side_by_side(":0")
                    for x, y in ((lx, ly), (rx, ry)):
                        self.assertGreaterEqual(x, 0)
                        self.assertGreaterEqual(y, 0)
                        if width >= w:
                            self.assertLessEqual(x + w, width)
                        if height >= h:
                            self.assertLessEqual(y + h, height)
                    self.assertEqual(rx >= lx + w, apart)
                    if width > w:
                        self.assertGreater(rx, lx)
        finally:
            demo.screen_size = saved


if __name__ == "__main__":
    unittest.main()
