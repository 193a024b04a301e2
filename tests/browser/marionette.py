"""Drives Firefox through its own remote-control protocol (Marionette), for the browser tests:
Debian packages Firefox but not geckodriver, the bridge Selenium needs. Marionette speaks the
WebDriver commands over a plain socket, as length-prefixed JSON, so the few the tests use are
here with the names Selenium gives them, and a test can run its story in either engine.

Only what the tests call is here; an error Firefox reports is raised as MarionetteError."""

import base64
import json
import os
import socket
import subprocess
import tempfile
import time

# The key under which WebDriver hands out a reference to an element.
ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'
START_WAIT = 120


class MarionetteError(Exception):
    pass


def _locator(by, value):
    # Selenium's By.ID and By.CLASS_NAME are not WebDriver locators; it sends them as CSS too.
    if by == 'id':
        return 'css selector', '[id="%s"]' % value
    if by == 'class name':
        return 'css selector', '.' + value
    return by, value


class Element:
    def __init__(self, client, reference):
        self._client = client
        self.id = reference

    def find_element(self, by, value):
        return self._client.find_element(by, value, within=self)

    def find_elements(self, by, value):
        return self._client.find_elements(by, value, within=self)

    @property
    def text(self):
        return self._client.command('WebDriver:GetElementText', {'id': self.id})

    def click(self):
        self._client.command('WebDriver:ElementClick', {'id': self.id})

    def is_displayed(self):
        return self._client.command('WebDriver:IsElementDisplayed', {'id': self.id})


class Firefox:
    """A headless Firefox with a profile of its own that downloads into `downloads` without
    asking and accepts the device's self-signed certificate."""

    def __init__(self, downloads, profile, binary='/usr/bin/firefox-esr'):
        os.makedirs(profile, exist_ok=True)
        prefs = {
            'marionette.port': 0,  # any free port, written to MarionetteActivePort
            'browser.download.folderList': 2,
            'browser.download.dir': downloads,
            'browser.download.useDownloadDir': True,
            'browser.download.always_ask_before_handling_new_types': False,
            'browser.download.alwaysOpenPanel': False,
            'browser.download.panel.shown': True,
            # Nothing may reach for the network outside the test's namespace, nor interrupt it.
            'app.update.disabledForTesting': True,
            'browser.shell.checkDefaultBrowser': False,
            'browser.startup.homepage_override.mstone': 'ignore',
            'datareporting.policy.dataSubmissionEnabled': False,
            'toolkit.telemetry.reportingpolicy.firstRun': False,
            'network.captive-portal-service.enabled': False,
            'network.connectivity-service.enabled': False,
            'browser.safebrowsing.malware.enabled': False,
            'browser.safebrowsing.phishing.enabled': False,
            'extensions.update.enabled': False,
        }
        with open(os.path.join(profile, 'user.js'), 'w') as f:
            for name, value in prefs.items():
                f.write('user_pref(%s, %s);\n' % (json.dumps(name), json.dumps(value)))
        self._profile = profile
        self._log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [binary, '--headless', '--marionette', '--no-remote', '--profile', profile,
             'about:blank'],
            stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        self._socket = self._connect()
        self._next = 0
        self.command('WebDriver:NewSession', {'acceptInsecureCerts': True})

    def _connect(self):
        deadline = time.monotonic() + START_WAIT
        port_file = os.path.join(self._profile, 'MarionetteActivePort')
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise MarionetteError('Firefox ended at its start:\n' + self._output())
            try:
                with open(port_file) as f:
                    port = int(f.read().strip())
                connection = socket.create_connection(('127.0.0.1', port), timeout=START_WAIT)
                self._buffer = b''
                self._socket = connection
                self._receive()  # the greeting: which protocol it speaks
                return connection
            except (OSError, ValueError):
                time.sleep(0.2)
        raise MarionetteError('Firefox did not open its remote control:\n' + self._output())

    def _output(self):
        self._log.seek(0)
        return self._log.read().decode('utf-8', 'replace')[-4000:]

    def _receive(self):
        while b':' not in self._buffer:
            self._fill()
        length, _, rest = self._buffer.partition(b':')
        self._buffer = rest
        while len(self._buffer) < int(length):
            self._fill()
        message, self._buffer = self._buffer[:int(length)], self._buffer[int(length):]
        return json.loads(message)

    def _fill(self):
        data = self._socket.recv(65536)
        if not data:
            raise MarionetteError('Firefox closed its remote control:\n' + self._output())
        self._buffer += data

    def command(self, name, parameters=None):
        self._next += 1
        message = json.dumps([0, self._next, name, parameters or {}]).encode()
        self._socket.sendall(b'%d:%s' % (len(message), message))
        while True:
            reply = self._receive()
            if reply[0] == 1 and reply[1] == self._next:
                break
        error, result = reply[2], reply[3]
        if error:
            raise MarionetteError('%s: %s' % (error.get('error'), error.get('message')))
        # Commands that return one value wrap it; the rest return their object as it is.
        if isinstance(result, dict) and set(result) == {'value'}:
            return result['value']
        return result

    # What the tests call, named as Selenium names it.

    def get(self, url):
        self.command('WebDriver:Navigate', {'url': url})

    def refresh(self):
        self.command('WebDriver:Refresh')

    def execute_script(self, script, *args):
        return self.command('WebDriver:ExecuteScript', {'script': script, 'args': list(args)})

    def find_element(self, by, value, within=None):
        using, value = _locator(by, value)
        parameters = {'using': using, 'value': value}
        if within is not None:
            parameters['element'] = within.id
        return Element(self, self.command('WebDriver:FindElement', parameters)[ELEMENT_KEY])

    def find_elements(self, by, value, within=None):
        using, value = _locator(by, value)
        parameters = {'using': using, 'value': value}
        if within is not None:
            parameters['element'] = within.id
        found = self.command('WebDriver:FindElements', parameters)
        return [Element(self, reference[ELEMENT_KEY]) for reference in found]

    def set_window_size(self, width, height):
        self.command('WebDriver:SetWindowRect', {'width': width, 'height': height})

    def save_screenshot(self, path):
        data = self.command('WebDriver:TakeScreenshot', {'full': False})
        with open(path, 'wb') as f:
            f.write(base64.b64decode(data))

    def quit(self):
        try:
            self.command('WebDriver:DeleteSession')
            self.command('Marionette:Quit', {'flags': ['eForceQuit']})
        except (MarionetteError, OSError):
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._socket.close()
        self._log.close()
