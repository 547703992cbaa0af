"""A real Chromium driven through chromedriver, for tests of what a browser does.

Use the `browser` fixture (import it into the test module) or start_browser().
Each browser gets a fresh profile, so no cookie, cached credential or cache
entry leaks from one test into another. The browser's console is collected:
console_messages() returns what pages logged, so a test can show it on failure.
"""
import shutil
import tempfile
import time
import urllib.parse

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Headless, no sandbox (the tests run as root inside the test world), and no
# traffic of the browser's own: the world has no way out, and a test must
# see only the requests its pages make.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--window-size=1280,900"]


class Browser:
    def __init__(self, driver, profile):
        self.driver = driver
        self.profile = profile
        self.console = []

    def console_messages(self):
        """Every console entry so far ("LEVEL source message"), kept across calls."""
        for entry in self.driver.get_log("browser"):
            self.console.append(f"{entry['level']} {entry['message']}")
        return list(self.console)

    def log_in(self, url, user, password):
        """Gives the browser the credentials the way an operator would: the
        first visit answers the login challenge, later requests to that
        origin carry them."""
        parts = urllib.parse.urlsplit(url)
        netloc = f"{urllib.parse.quote(user)}:{urllib.parse.quote(password)}@{parts.netloc}"
        self.driver.get(urllib.parse.urlunsplit(parts._replace(netloc=netloc)))

    def wait_for_script(self, script, timeout=30, what="the page"):
        """Polls a script until it returns something truthy; returns that."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.driver.execute_script(script)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}; console:\n" +
                             "\n".join(self.console_messages()))

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def start_browser():
    profile = tempfile.mkdtemp(prefix="pb-chromium-", dir="/tmp")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in FLAGS:
        options.add_argument(flag)
    options.add_argument(f"--user-data-dir={profile}")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise
    driver.set_page_load_timeout(60)
    return Browser(driver, profile)


@pytest.fixture
def browser():
    b = start_browser()
    yield b
    b.quit()
