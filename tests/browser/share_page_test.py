"""The whole story of sharing with a browser: `skiffline share` on a terminal of its own,
a headless browser on its page, in either engine people use: Chromium through Selenium, or
Firefox through its own remote control. A request waits, is accepted on the terminal, the files are
listed and two of them downloaded and compared byte for byte; a second request is declined; a
third is waiting when the sharing stops. Every wait is on a condition, never a fixed sleep.

Usage: share_page_test.py SKIFFLINE ARTIFACTS_FOLDER chromium|firefox"""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import marionette

# Generous: a loaded two-core machine starts Chromium and makes keys slowly.
WAIT = 120
PHONE = (390, 844)
DESKTOP = (1280, 800)


class Terminal:
    """The share command on a pseudo-terminal, as a user at a terminal runs it."""

    def __init__(self, argv, env):
        master, slave = pty.openpty()
        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                        start_new_session=True)
        os.close(slave)
        self.master = master
        self.output = ''
        self.seen = 0  # what expect() has matched up to

    def _read(self, deadline):
        ready, _, _ = select.select([self.master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        self.output += data.decode('utf-8', 'replace')
        return bool(data)

    def expect(self, pattern, timeout=WAIT):
        """Waits for `pattern` in what was printed after the last match; returns the match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            found = regex.search(self.output, self.seen)
            if found:
                self.seen = found.end()
                return found
            if time.monotonic() > deadline or (not self._read(deadline)
                                               and self.process.poll() is not None):
                raise AssertionError('no %r in the output:\n%s' % (pattern, self.output))

    def type(self, line):
        os.write(self.master, (line + '\n').encode())

    def wait_exit(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            self._read(min(deadline, time.monotonic() + 0.5))
        return self.process.wait(timeout=1)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)


def chromium(downloads, profile):
    options = Options()
    for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--no-first-run', '--user-data-dir=' + profile):
        options.add_argument(argument)
    # The device's certificate is self-signed, made at its start.
    options.accept_insecure_certs = True
    options.add_experimental_option('prefs', {
        'download.default_directory': downloads,
        'download.prompt_for_download': False,
        'profile.default_content_setting_values.automatic_downloads': 1,
    })
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                           {'behavior': 'allow', 'downloadPath': downloads})
    return driver


# How each engine is started, how its user agent reads in the device's words, what a file still
# downloading is called, and what its screenshots are called.
ENGINES = {
    'chromium': {'start': chromium, 'names': 'Chrome (Linux)', 'partial': '.crdownload',
                 'shots': ''},
    'firefox': {'start': marionette.Firefox, 'names': 'Firefox (Linux)', 'partial': '.part',
                'shots': 'firefox-'},
}


def shared_name(saved):
    """The shared file a download was saved from: browsers turn the folder's slash into a
    character of their own ('docs-big.bin' in Chromium, 'docs_big.bin' in Firefox)."""
    return re.sub(r'^docs[-_]', 'docs/', saved)


class SharePage(unittest.TestCase):
    skiffline = None
    artifacts = None
    engine = None

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix='skiffline-browser-')
        root = self.work.name
        self.shared = os.path.join(root, 'shared')
        os.makedirs(os.path.join(self.shared, 'docs'))
        self.contents = {
            'photo.jpg': os.urandom(300 * 1024),
            'docs/notes one.txt': b'hello from the share\n',
            'docs/big.bin': os.urandom(3 * 1024 * 1024 + 7),
        }
        for name, data in self.contents.items():
            with open(os.path.join(self.shared, name), 'wb') as f:
                f.write(data)
        self.downloads = os.path.join(root, 'downloads')
        os.makedirs(self.downloads)
        home = os.path.join(root, 'home')
        os.makedirs(home)
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': home, 'LANG': 'C.UTF-8',
               'XDG_CONFIG_HOME': os.path.join(home, '.config')}
        self.terminal = Terminal([self.skiffline, 'share', os.path.join(self.shared, 'photo.jpg'),
                                  os.path.join(self.shared, 'docs')], env)
        self.driver = self.engine['start'](self.downloads, os.path.join(root, 'profile'))
        os.makedirs(self.artifacts, exist_ok=True)

    def tearDown(self):
        self.driver.quit()
        self.terminal.stop()
        self.work.cleanup()

    def until(self, condition, what):
        return WebDriverWait(self.driver, WAIT, poll_frequency=0.2,
                             ignored_exceptions=(NoSuchElementException, marionette.MarionetteError)
                             ).until(lambda d: condition(d), message=what)

    def shown(self, element_id):
        return self.until(lambda d: d.find_element(By.ID, element_id).is_displayed() and
                          d.find_element(By.ID, element_id), '#%s shown' % element_id)

    def screenshots(self, name):
        for label, (width, height) in (('phone', PHONE), ('desktop', DESKTOP)):
            self.driver.set_window_size(width, height)
            self.driver.save_screenshot(os.path.join(
                self.artifacts, '%s%s-%s.png' % (self.engine['shots'], name, label)))

    def request_and_expect_question(self, alias):
        self.shown('waiting')
        self.assertEqual(self.driver.find_element(By.ID, 'waiting-text').text,
                         'Waiting for %s to accept' % alias)
        self.terminal.expect(r'A browser at 127\.0\.0\.1 \(%s\) asks to download'
                             % re.escape(self.engine['names']))
        self.terminal.expect(r'Accept\? \[y/N\] ')

    def downloaded(self, expected):
        """Waits until every file of `expected` arrived whole; returns what arrived."""
        def complete(_):
            names = os.listdir(self.downloads)
            if any(n.endswith(self.engine['partial']) for n in names) or len(names) < len(expected):
                return False
            return names
        self.until(complete, 'the downloads to end')
        arrived = {}
        for name in os.listdir(self.downloads):
            with open(os.path.join(self.downloads, name), 'rb') as f:
                arrived[shared_name(name)] = f.read()
        return arrived

    def test_request_accept_download_decline_and_stop(self):
        link = self.terminal.expect(r'(https://127\.0\.0\.1:53317/)').group(1)
        self.terminal.expect(r'Ctrl-C stops sharing')
        self.driver.set_window_size(*DESKTOP)
        self.driver.get(link)
        alias = self.shown('alias').text
        self.assertRegex(alias, r'^TAMBLIX-[0-9A-Za-z]{6}$')

        # Asked, waiting, accepted on the terminal: the files are listed.
        self.driver.find_element(By.ID, 'request').click()
        self.request_and_expect_question(alias)
        self.screenshots('waiting')
        self.terminal.type('y')
        self.terminal.expect(r'Accepted 127\.0\.0\.1 \(%s\)\.' % re.escape(self.engine['names']))
        self.shown('files')
        rows = self.driver.find_elements(By.CSS_SELECTOR, '#file-list li')
        names = [row.find_element(By.CLASS_NAME, 'name').text for row in rows]
        self.assertEqual(sorted(names), sorted(['photo.jpg', 'docs/notes one.txt', 'docs/big.bin']))
        self.assertEqual(self.driver.find_element(By.ID, 'files-title').text, '3 files')
        self.assertTrue(self.driver.find_element(By.ID, 'download-all').is_displayed())
        self.screenshots('files')

        # Two downloads, compared byte for byte with what was shared.
        self.driver.set_window_size(*DESKTOP)
        for row in rows:
            name = row.find_element(By.CLASS_NAME, 'name').text
            if name in ('photo.jpg', 'docs/big.bin'):
                row.find_element(By.CSS_SELECTOR, 'a.download').click()
        arrived = self.downloaded(['photo.jpg', 'docs/big.bin'])
        self.assertEqual(sorted(arrived), ['docs/big.bin', 'photo.jpg'])
        self.assertTrue(arrived['photo.jpg'] == self.contents['photo.jpg'])
        self.assertTrue(arrived['docs/big.bin'] == self.contents['docs/big.bin'])
        self.terminal.expect(r'Sent (photo\.jpg|docs/big\.bin) to 127\.0\.0\.1\.')
        self.terminal.expect(r'Sent (photo\.jpg|docs/big\.bin) to 127\.0\.0\.1\.')

        # A new browser session from the same address, declined.
        self.driver.execute_script('sessionStorage.clear()')
        self.driver.refresh()
        self.shown('request').click()
        self.request_and_expect_question(alias)
        self.terminal.type('n')
        self.terminal.expect(r'Declined 127\.0\.0\.1\.')
        self.until(lambda d: d.find_element(By.ID, 'notice-text').text == 'The request was declined',
                   'the declined notice')
        self.screenshots('declined')

        # Waiting when the sharing stops: the browser is declined, the command ends with 130, as
        # every terminal command ends after Ctrl-C.
        self.driver.set_window_size(*DESKTOP)
        self.driver.find_element(By.ID, 'again').click()
        self.request_and_expect_question(alias)
        os.killpg(self.terminal.process.pid, signal.SIGINT)
        self.until(lambda d: d.find_element(By.ID, 'notice-text').text == 'The request was declined',
                   'the waiting browser declined by the stop')
        self.assertEqual(self.terminal.wait_exit(), 130, self.terminal.output)
        self.assertIn('Stopped sharing.', self.terminal.output)


if __name__ == '__main__':
    SharePage.skiffline, SharePage.artifacts = sys.argv[1], sys.argv[2]
    SharePage.engine = ENGINES[sys.argv[3]]
    unittest.main(argv=sys.argv[:1], verbosity=2)
