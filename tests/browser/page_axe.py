#!/usr/bin/env python3
"""axe-core over every page of the server in headless Chromium, at a desk's
width and a phone's (390 px): the status, about and configuration pages and
the burn page (its log-in form, its list with files and options, its
progress). Reports each violation of critical, serious or moderate impact,
and, at 390 px, a page wider than the window (it would scroll sideways).
Exit status 0 when there is none."""
import argparse
import json
import os
import sys

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Chromium  # noqa: E402

IMPACTS = ("critical", "serious", "moderate")


def run_axe(driver, source):
    driver.execute_script(source)
    answer = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations'], rules: {'target-size': {enabled: true}}})"
        ".then((r) => done(JSON.stringify(r.violations)), (e) => done(JSON.stringify([{id: 'axe failed',"
        " impact: 'critical', help: String(e), nodes: []}])));")
    return [v for v in json.loads(answer) if v.get("impact") in IMPACTS]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--axe", required=True, help="axe.min.js")
    parser.add_argument("--file", required=True, action="append", help="files to put on the burn page's list")
    parser.add_argument("--lang", default="en")
    args = parser.parse_args()
    source = open(args.axe, encoding="utf-8").read()
    problems = []
    for width, height in ((1280, 900), (390, 844)):
        with Chromium(args.lang, width, height) as driver:
            try:
                wait = WebDriverWait(driver, 30)

                def check(name):
                    where = "%s at %d px" % (name, width)
                    for v in run_axe(driver, source):
                        targets = [", ".join(n.get("target", [])) for n in v.get("nodes", [])][:5]
                        problems.append("%s: %s (%s) %s: %s" % (where, v["id"], v["impact"], v["help"], targets))
                    lang = driver.execute_script("return document.documentElement.lang")
                    if lang != args.lang:
                        problems.append("%s: lang is %r" % (where, lang))
                    if width < 500:
                        # A phone's layout viewport grows to what the page needs: that is the sideways scroll.
                        wide = driver.execute_script("return document.documentElement.scrollWidth")
                        if wide > width:
                            problems.append("%s: %d px wide on a screen of %d px" % (where, wide, width))

                for page in ("status.html", "about.html", "config.html"):
                    driver.get(args.url + "/" + page)
                    check(page)
                driver.get(args.url + "/burn.html")
                wait.until(lambda d: d.find_element(By.ID, "anonymousButton").is_displayed())
                check("burn.html (log-in)")
                driver.find_element(By.ID, "anonymousButton").click()
                wait.until(lambda d: d.find_element(By.ID, "project").is_displayed())
                # The focus follows the user: to what comes next after logging in ...
                wait.until(lambda d: d.switch_to.active_element.get_attribute("id") == "projectTitle")
                files = [os.path.abspath(f) for f in args.file]
                driver.find_element(By.ID, "addFiles").send_keys("\n".join(files))
                wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tr")) == len(files))
                check("burn.html (list)")
                # ... each row's buttons are named with their file ...
                remove = driver.execute_script("return document.querySelector('#texts [data-key=remove]').textContent")
                names = [b.get_attribute("aria-label") for b in driver.find_elements(By.CSS_SELECTOR, "#files button")]
                wanted = [remove + " " + os.path.basename(f) for f in files]
                if names != wanted:
                    problems.append("row buttons named %s, not %s" % (names, wanted))
                # ... and after Remove it stays in the list, on the next file's Remove.
                driver.find_element(By.CSS_SELECTOR, "#files button").click()
                focused = driver.switch_to.active_element.get_attribute("aria-label")
                if focused != wanted[1]:
                    problems.append("after removing the first file the focus is on %r" % focused)
                # The progress as it shows during a job, with its notes.
                driver.execute_script("document.getElementById('progressArea').hidden = false;"
                                      "document.querySelectorAll('#progressArea .note').forEach((n) => {"
                                      " n.textContent = 'Put a blank CD-R into writer 1 - 1:45 left'; });")
                check("burn.html (progress)")
            except WebDriverException as e:
                problems.append("webdriver at %d px: %s" % (width, e.msg if hasattr(e, "msg") else e))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
