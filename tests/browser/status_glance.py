#!/usr/bin/env python3
"""The status page at a glance in headless Chromium: with every connection
taken the connections row is marked full (colour and word) and the warning
says so; the recent jobs read as words (kind, "written"); the writers' use,
the jobs per day and the spool are drawn as small named pictures. Exit
status 0 when all of it held."""
import argparse
import os
import sys

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Chromium  # noqa: E402

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--lang", default="en")
    args = parser.parse_args()
    with Chromium(args.lang, 1280, 900) as driver:
        try:
            driver.get(args.url + "/status.html")
            WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "glance").is_displayed())
            t = driver.execute_script(
                "const t = {}; document.querySelectorAll('#glanceTexts [data-key]')"
                ".forEach((e) => { t[e.dataset.key] = e.textContent; }); return t;")
            full = driver.find_elements(By.CSS_SELECTOR, "#connections tr.full")
            expect(len(full) == 1, "%d rows marked full" % len(full))
            if full:
                expect("(%s)" % t["full"] in full[0].text, "the full row lacks its word: %r" % full[0].text)
                colour = driver.execute_script(
                    "return getComputedStyle(arguments[0].cells[1]).backgroundColor", full[0])
                plain = driver.execute_script(
                    "return getComputedStyle(document.querySelector('#store td')).backgroundColor")
                expect(colour != plain, "the full row has the colour of the others (%s)" % colour)
            warning = driver.find_element(By.ID, "glanceWarnings").text
            expect(t["connectionsFull"] in warning, "the warning says %r" % warning)
            rows = driver.find_elements(By.CSS_SELECTOR, "#sessions tr")
            expect(len(rows) >= 2, "no recent job")
            if len(rows) >= 2:
                result = rows[1].find_elements(By.TAG_NAME, "td")[5].text
                expect(result.startswith(t["kindS"] + ": " + t["written"] + ", " + t["writingTook"] + " "),
                       "the recent job reads %r" % result)
            # The day's bars: the burn of the test, written, no failure.
            caption = driver.execute_script(
                "const f = [...document.querySelectorAll('#glanceFigures figcaption')]"
                ".find((c) => c.textContent.startsWith(arguments[0])); return f ? f.textContent : ''",
                t["jobsPerDay"])
            expect(caption == t["jobsPerDay"] + ": 1", "the jobs per day read %r" % caption)
            names = [e.get_attribute("aria-label") for e in driver.find_elements(By.CSS_SELECTOR, "#glanceFigures svg")]
            for key in ("writerUse", "waiting", "jobsPerDay", "spoolUse"):
                expect(t[key] in names, "no picture of %s among %s" % (key, names))
        except WebDriverException as e:
            failures.append("webdriver: %s" % (e.msg if hasattr(e, "msg") else e))
            print(failures[-1])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
