"""The panel in a browser: starts `quillbeam --sim panel`, drives its page in
headless Chromium through Selenium and checks what the page shows against the
library, as the tool's own commands (typed on the panel's standard input)
read it.

Settings: QB_TOOL (the tool), QB_CHROMIUM and QB_CHROMEDRIVER (else chromium
and chromedriver on PATH), QB_PANEL_SHOT (where the screenshot goes)."""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TOOL = os.environ.get("QB_TOOL", "quillbeam")
DEADLINE = 60  # seconds: far past what any step takes on a busy machine


def find_program(setting, *names):
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    raise unittest.SkipTest(f"none of {', '.join(names)} on PATH (or set {setting})")


class Panel:
    """The tool running `panel`, its output read by a thread of its own."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [TOOL, "--sim", "--no-log", "panel"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1, start_new_session=True)
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.err.append), daemon=True).start()
        self.url = self.expect(r"^panel: (http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)$").group(1)

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def expect(self, pattern):
        """The next line of standard output that matches, within the deadline."""
        until = time.monotonic() + DEADLINE
        seen = []
        while time.monotonic() < until:
            try:
                line = self.lines.get(timeout=max(0.0, until - time.monotonic()))
            except queue.Empty:
                break
            seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m
        raise AssertionError(f"no line matching {pattern!r}; seen {seen}, stderr {self.err}")

    def type_line(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        os.kill(self.proc.pid, signal.SIGINT)
        return self.proc.wait(timeout=DEADLINE)


def request(url, method="GET", headers=None, body=None):
    """(status, text) of one request, refusals included."""
    req = urllib.request.Request(url, method=method, headers=headers or {},
                                 data=None if body is None else json.dumps(body).encode())
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=DEADLINE) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class PanelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        chromium = find_program("QB_CHROMIUM", "chromium", "chromium-browser", "google-chrome")
        driver = find_program("QB_CHROMEDRIVER", "chromedriver")
        cls.panel = Panel()
        # Nothing is left running, whatever fails on the way.
        cls.addClassCleanup(cls.end_panel)
        cls.profile = tempfile.mkdtemp(prefix="qb-panel-chromium-")
        cls.addClassCleanup(shutil.rmtree, cls.profile, ignore_errors=True)
        opts = Options()
        opts.binary_location = chromium
        for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--window-size=1600,1020", f"--user-data-dir={cls.profile}"]:
            opts.add_argument(arg)
        # Chromium will not start as root with its sandbox; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        cls.browser = webdriver.Chrome(service=Service(executable_path=driver), options=opts)
        cls.addClassCleanup(cls.browser.quit)
        cls.browser.get(cls.panel.url)
        cls.wait_for(lambda b: b.find_element(By.ID, "conn").text == "live", "the live stream")
        # The simulated board starts in motion; the cases below need it still.
        cls.wait_for(lambda b: cls.text_of("sim-state").startswith("stimulus 50 per second"),
                     "the motion the panel starts in")
        for button in ("stim-stop", "walk-stop", "mon-stop"):
            cls.browser.find_element(By.ID, button).click()
        cls.wait_for(lambda b: cls.text_of("sim-state") == "no stimulus · input lines still"
                     and cls.text_of("mon-state").startswith("stopped"), "the board at rest")

    @classmethod
    def end_panel(cls):
        if cls.panel.proc.poll() is None:
            cls.panel.proc.kill()
            cls.panel.proc.wait(timeout=DEADLINE)

    @classmethod
    def tearDownClass(cls):
        rc = cls.panel.stop()
        # Ctrl-C is how the panel ends: the board is closed and the exit is 0.
        assert rc == 0, (rc, cls.panel.err)
        assert any(re.search(r"panel: stopped by Ctrl-C; board 0 \(01:04\.0, QUILLBEAM\) closed", e)
                   for e in cls.panel.err), cls.panel.err

    @classmethod
    def wait_for(cls, condition, what):
        return WebDriverWait(cls.browser, DEADLINE, poll_frequency=0.05).until(
            condition, message=f"waiting for {what}")

    @classmethod
    def text_of(cls, element_id):
        return cls.browser.find_element(By.ID, element_id).text

    def text(self, element_id):
        return self.text_of(element_id)

    def lamps(self):
        word = 0
        for bit in range(16):
            if "on" in self.browser.find_element(By.ID, f"lamp-{bit}").get_attribute("class").split():
                word |= 1 << bit
        return word

    def library_get(self, setting):
        """The setting as the library gives it to the tool's get, on the panel's board."""
        self.panel.type_line(f"get {setting}")
        return self.panel.expect(rf"^{setting}: (\S+)$").group(1)

    def set_on_page(self, setting, value):
        edit = self.browser.find_element(By.ID, f"edit-{setting}")
        edit.clear()
        edit.send_keys(value)
        before = self.text(f"result-{setting}")
        self.browser.find_element(By.ID, f"apply-{setting}").click()
        self.wait_for(lambda b: b.find_element(By.ID, f"result-{setting}").text not in ("", before),
                      f"the answer to set {setting} {value}")
        return self.browser.find_element(By.ID, f"result-{setting}")

    def test_lamps_follow_sim_input(self):
        for word in (0x00A5, 0x8001, 0xFFFF, 0x0000):
            self.panel.type_line(f"sim input 0x{word:04x}")
            self.wait_for(lambda b, w=word: self.lamps() == w, f"the lamps to show 0x{word:04x}")
            self.assertEqual(self.text("input-hex"), f"0x{word:04x}")

    def test_setting_changed_on_page_reads_back_through_the_library(self):
        cases = [("interval-ms", "7", "7"), ("word-0c", "0x1234", "0x1234"),
                 ("ctrl-bit7", "1", "1"), ("interval-us", "1000", "1000")]
        for setting, value, shown in cases:
            with self.subTest(setting=setting):
                result = self.set_on_page(setting, value)
                self.assertIn("ok", result.get_attribute("class"))
                self.assertEqual(self.library_get(setting), shown)
                self.wait_for(lambda b, s=setting, v=shown: self.text(f"value-{s}") == v,
                              f"the page to show {setting} {shown}")

    def test_refused_setting_shows_the_library_result(self):
        self.set_on_page("word-14", "0x55")
        cases = [("interval-ms", "2001"), ("word-14", "0x12345"), ("irq-enable", "0x20000")]
        for setting, value in cases:
            with self.subTest(setting=setting):
                before = self.library_get(setting)
                result = self.set_on_page(setting, value)
                self.assertIn("bad", result.get_attribute("class"))
                self.assertIn("-22 EINVAL: invalid argument", result.text)
                self.assertEqual(self.library_get(setting), before)

    def test_monitor_counts_events_from_the_page_and_from_outside(self):
        self.browser.find_element(By.ID, "mon-start").click()
        self.wait_for(lambda b: self.text("mon-state") == "running", "the monitor to run")
        for n in range(1, 4):
            self.browser.find_element(By.ID, "raise-status-3").click()
            self.wait_for(lambda b, n=n: self.text("count-board-3").endswith(str(n)),
                          f"raise {n} of status 3 counted")
        self.browser.find_element(By.ID, "raise-ctrl").click()
        self.browser.find_element(By.ID, "raise-dma0").click()
        self.wait_for(lambda b: self.text("count-board-3").endswith("3")
                      and self.text("count-board-16").endswith("1")
                      and self.text("count-irq-1").endswith("1"), "the page's raises counted")
        # From outside the page: another client of the panel, and the tool's
        # own monitor with its stimulus typed on the panel's input, which
        # raises status bit 9 five times while both monitors wait.
        origin = "/".join(self.panel.url.split("/")[0:3])
        for _ in range(2):
            status, _ = request(self.panel.url + "api/sim", "POST", {"Origin": origin},
                                {"action": "status", "value": 1 << 7})
            self.assertEqual(status, 200)
        self.panel.type_line("monitor --events 0x200 --stimulus 20 --count 5")
        self.panel.expect(r"events raised 5, seen \d, missed \d")
        self.wait_for(lambda b: self.text("count-board-7").endswith("2"), "the outside raises counted")
        self.wait_for(lambda b: int(self.text("count-board-9").split()[-1]) >= 1,
                      "the stimulus's raises counted")
        self.assertLessEqual(int(self.text("count-board-9").split()[-1]), 5)
        self.assertGreaterEqual(int(self.text("mon-total")), 3 + 1 + 1 + 2 + 1)
        self.assertNotEqual(self.text("mon-median"), "-")

    def test_requests_without_token_or_from_elsewhere_are_refused(self):
        base = "/".join(self.panel.url.split("/")[0:3])
        good = self.panel.url + "api/state"
        self.assertEqual(request(good)[0], 200)
        forged = self.panel.url.replace(self.panel.url.split("/")[3], "0" * 32)
        cases = [
            ("no token", base + "/api/state", "GET", {}, None),
            ("the page without its token", base + "/", "GET", {}, None),
            ("a wrong token", forged + "api/state", "GET", {}, None),
            ("a foreign Host", good, "GET", {"Host": "panel.example.com:80"}, None),
            ("a foreign Origin", good, "GET", {"Origin": "http://evil.example"}, None),
            ("a change from a foreign Origin", self.panel.url + "api/set", "POST",
             {"Origin": "http://evil.example"}, {"setting": "word-1c", "value": 0x4242}),
            ("a change without its token", base + "/api/set", "POST", {},
             {"setting": "word-1c", "value": 0x4242}),
        ]
        for what, url, method, headers, body in cases:
            with self.subTest(what):
                status, text = request(url, method, headers, body)
                self.assertEqual(status, 403, text)
                self.assertIn("refused", text)
        self.assertEqual(self.library_get("word-1c"), "0x0000")
        # A change is a POST: the same request as a GET changes nothing.
        status, _ = request(self.panel.url + "api/set?setting=word-1c&value=1")
        self.assertNotEqual(status, 200)
        self.assertEqual(self.library_get("word-1c"), "0x0000")

    def test_zz_screenshot(self):
        """The page with the board moving, kept in the build folder."""
        self.browser.find_element(By.ID, "mon-start").click()
        self.wait_for(lambda b: self.text("mon-state") == "running", "the monitor to run")
        self.panel.type_line("sim input 0xa5c3")
        self.set_on_page("interval-ms", "5")
        self.set_on_page("word-0c", "0x12345")
        hz = self.browser.find_element(By.ID, "stim-hz")
        hz.clear()
        hz.send_keys("400")
        self.browser.find_element(By.ID, "stim-start").click()
        self.browser.find_element(By.ID, "regs-refresh").click()
        self.wait_for(lambda b: "irq-enable" in self.text("regs-view"), "the registers")
        self.wait_for(lambda b: int(self.text("mon-total")) >= 1500, "a few seconds of events")
        self.browser.execute_script("window.scrollTo(0, 0)")
        # The whole page in the picture, whatever the browser's own frame takes.
        height = self.browser.execute_script("return document.documentElement.scrollHeight")
        inner = self.browser.execute_script("return window.innerHeight")
        if height > inner:
            size = self.browser.get_window_size()
            self.browser.set_window_size(size["width"], size["height"] + height - inner)
        shot = os.environ.get("QB_PANEL_SHOT", os.path.join(os.getcwd(), "panel.png"))
        self.assertTrue(self.browser.save_screenshot(shot))
        self.browser.find_element(By.ID, "stim-stop").click()
        self.browser.find_element(By.ID, "mon-stop").click()
        self.wait_for(lambda b: self.text("mon-state").startswith("stopped"), "the monitor to stop")


if __name__ == "__main__":
    unittest.main(verbosity=2)
