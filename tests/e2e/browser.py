# SPDX-License-Identifier: Apache-2.0
"""A real Chromium driven through chromedriver, for tests of what a browser does.

Use the `browser` fixture (import it into the test module) or start_browser();
Panel drives the panel page the way an operator does.
Each browser gets a fresh profile, so no cookie, cached credential or cache
entry leaks from one test into another. The browser's console is collected:
console_messages() returns what pages logged, so a test can show it on failure.
Pages of ours log no errors: quit() fails the test on any console error, but
for those logged before ignore_console() (by an app's own page, say).
"""
import shutil
import tempfile
import time
import urllib.parse

import pytest
from selenium import webdriver
from selenium.common.exceptions import UnexpectedAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

from helpers import wait_for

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
        self.judged_from = 0  # entries before this one are not ours to judge

    def console_messages(self):
        """Every console entry so far ("LEVEL source message"), kept across calls."""
        for entry in self.driver.get_log("browser"):
            self.console.append(f"{entry['level']} {entry['message']}")
        return list(self.console)

    def ignore_console(self):
        """What was logged so far came from pages that are not ours."""
        self.judged_from = len(self.console_messages())

    def console_errors(self):
        return [m for m in self.console_messages()[self.judged_from:] if m.startswith("SEVERE")]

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
        errors = []
        try:
            errors = self.console_errors()
        finally:
            try:
                self.driver.quit()
            finally:
                shutil.rmtree(self.profile, ignore_errors=True)
        assert not errors, "console errors:\n" + "\n".join(errors)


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


# The card of an app by its id, whatever characters the id holds.
FIND_CARD = "return [...document.querySelectorAll('.app')].find((c) => c.dataset.app === arguments[0]) || null;"


class Panel:
    """The panel as an operator sees it in the browser."""

    def __init__(self, browser, router):
        self.browser = browser
        self.router = router
        self.driver = browser.driver

    def open(self):
        self.browser.log_in(self.router.url + "/", self.router.user, self.router.password)
        self.wait_loaded()
        return self

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, script, what, timeout=60, *args):
        def check():
            try:
                return self.js(script, *args)
            except UnexpectedAlertPresentException:
                raise
            except WebDriverException:
                return False  # between two pages
        return wait_for(check, timeout=timeout, what=what)

    def wait_loaded(self):
        self.wait("return document.readyState === 'complete' && "
                  "!document.getElementById('maintenance').hidden", "the panel to load")

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def card(self, app):
        return self.js(FIND_CARD, app)

    def actions(self, app):
        """The texts of the app's action grid, in order."""
        return self.js("const c = (() => {" + FIND_CARD + "})();"
                       "return [...c.querySelector('.actions').children].map((e) => e.textContent.trim());",
                       app)

    def action(self, app, label):
        element = self.js("const c = (() => {" + FIND_CARD + "})();"
                          "return [...c.querySelector('.actions').children]"
                          ".find((e) => e.textContent.trim() === arguments[1]) || null;", app, label)
        assert element is not None, f"{label} of {app}: {self.actions(app)}"
        return element

    def click_and_reload(self, element, before_reload=None):
        """Clicks, handles the dialogs `before_reload` expects, waits for the new page."""
        self.js("window.__samePage = true;")
        element.click()
        if before_reload:
            before_reload()
        self.wait("return window.__samePage === undefined && document.readyState === 'complete'",
                  "the page to reload", timeout=120)
        self.wait_loaded()

    def dialog(self, timeout=60):
        WebDriverWait(self.driver, timeout).until(expected_conditions.alert_is_present())
        return self.driver.switch_to.alert

    def answer(self, expected_text, accept=True):
        dialog = self.dialog()
        assert dialog.text == expected_text
        dialog.accept() if accept else dialog.dismiss()

    def level_radios(self):
        return self.js("return [...document.querySelectorAll('input[name=\"runtime-level\"]')]"
                       ".map((r) => [r.value, r.checked, r.disabled]);")

    def radio(self, level):
        return self.driver.find_element(By.CSS_SELECTOR, f'input[name="runtime-level"][value="{level}"]')
