"""Headless Chromium under WebDriver for the page tests: a fresh profile,
the page's language, a window of the given size. Used as a context manager;
the browser and its profile go when the block ends."""
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


class Chromium:
    def __init__(self, lang="en", width=1280, height=900):
        self.lang, self.width, self.height = lang, width, height
        self.driver = None
        self.profile = None

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="kelvane-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # root cannot use the sandbox
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--window-size=%d,%d" % (self.width, self.height), "--user-data-dir=" + self.profile,
                     "--lang=" + self.lang, "--hide-scrollbars"):
            options.add_argument(flag)
        options.add_experimental_option("prefs", {"intl.accept_languages": self.lang})
        self.driver = webdriver.Chrome(
            service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(60)
        # A headless window keeps a minimum width of its own: the page's
        # viewport is set as a device's, a phone's below 500 px.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": self.width, "height": self.height, "deviceScaleFactor": 1, "mobile": self.width < 500})
        return self.driver

    def __exit__(self, *exc):
        if self.driver:
            self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        return False
