#!/usr/bin/env python3
"""The burn page's progress in headless Chromium, as it shows a real job on a
simulated writer at its real speed: after Burn the progress is in view and
has the focus; a wait shows no percentage but how long it has lasted, and is
read out; once writing has begun Cancel is disabled with a word, and the
writing row shows its speed and the time left; the Verifying row is there
only when the disc is verified, with its result; a notification says the
disc is ready. The expected sentences are the page's own texts. Exit status
0 when all of it held; otherwise what failed is printed."""
import argparse
import os
import re
import subprocess
import sys
import time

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
    parser.add_argument("--file", required=True)
    parser.add_argument("--feed", required=True, help="command that puts a blank disc into the writer")
    parser.add_argument("--lang", default="en")
    parser.add_argument("--no-verify", action="store_true", help="burn with verification turned off")
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--shots", default="", help="screenshot prefix: -wait.png and -result.png are added")
    args = parser.parse_args()

    with Chromium(args.lang, args.width, 900 if args.width > 500 else 844) as driver:
        try:
            wait = WebDriverWait(driver, 30)
            driver.execute_cdp_cmd("Browser.grantPermissions",
                                   {"origin": args.url, "permissions": ["notifications"]})
            driver.get(args.url + "/burn.html")
            wait.until(lambda d: d.find_element(By.ID, "anonymousButton").is_displayed())
            driver.find_element(By.ID, "anonymousButton").click()
            wait.until(lambda d: d.find_element(By.ID, "project").is_displayed())
            texts = driver.execute_script(
                "const t = {}; document.querySelectorAll('#texts [data-key], #progressTexts [data-key]')"
                ".forEach((e) => { t[e.dataset.key] = e.textContent; }); return t;")
            # Notifications are recorded, not shown.
            driver.execute_script(
                "window.shown = []; window.Notification = class { constructor(title, o) {"
                " window.shown.push(title + ': ' + (o && o.body)); } static get permission() { return 'granted'; }"
                " static requestPermission() { return Promise.resolve('granted'); } };")
            verify = driver.find_element(By.ID, "verify")
            wait.until(lambda d: verify.is_enabled())
            expect(verify.is_selected(), "Verify after writing is off though the server verifies")
            if args.no_verify:
                verify.click()
            driver.find_element(By.ID, "notifyDone").click()
            driver.find_element(By.ID, "addFiles").send_keys(os.path.abspath(args.file))
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tr")) == 1)
            burn = driver.find_element(By.ID, "burnButton")
            wait.until(lambda d: burn.is_enabled())
            burn.click()

            title = driver.find_element(By.ID, "progressTitle")
            wait.until(lambda d: d.switch_to.active_element == title)
            top = driver.execute_script("return arguments[0].getBoundingClientRect().top", title)
            height = driver.execute_script("return window.innerHeight")
            expect(0 <= top < height, "the progress is not in view (its top at %s of %s)" % (top, height))
            verifying = driver.find_element(By.CSS_SELECTOR, "tr[data-stage=verifying]")
            expect(verifying.is_displayed() != args.no_verify, "the Verifying row shows: %s" % verifying.is_displayed())

            # The wait for a disc: a moving bar, no figure; the note counts the
            # time (the instruction's countdown, or how long it has lasted).
            disc_note = driver.find_element(By.CSS_SELECTOR, "tr[data-stage=waitingForDisc] .note")
            WebDriverWait(driver, 60).until(lambda d: re.search(r"\d:\d\d", disc_note.text) is not None)
            bar = driver.find_element(By.ID, "stage-waitingForDisc")
            expect(bar.get_attribute("value") in (None, "0") and
                   driver.execute_script("return arguments[0].position", bar) == -1,
                   "the wait for a disc shows a percentage: %s" % bar.get_attribute("value"))
            first = disc_note.text
            WebDriverWait(driver, 10).until(lambda d: disc_note.text != first)
            expect(re.search(r"\d:\d\d", disc_note.text) is not None, "no time in %r" % disc_note.text)
            spoken = driver.find_element(By.ID, "announce").text
            expect(spoken != "", "nothing read out during the wait for a disc")
            cancel = driver.find_element(By.ID, "cancelButton")
            expect(cancel.is_enabled(), "Cancel disabled while waiting for a disc")
            if args.shots:
                driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", disc_note)
                driver.save_screenshot(args.shots + "-wait.png")
            subprocess.run(args.feed, shell=True, check=True, timeout=30)

            # Writing: Cancel says why it is off; speed and time left from the percent events.
            write_note = driver.find_element(By.CSS_SELECTOR, "tr[data-stage=writing] .note")
            WebDriverWait(driver, 60).until(lambda d: not cancel.is_enabled())
            expect(driver.find_element(By.ID, "cancelNote").text == texts["noCancel"],
                   "Cancel is off without its word: %r" % driver.find_element(By.ID, "cancelNote").text)
            WebDriverWait(driver, 60).until(lambda d: texts["left"] in write_note.text)
            expect(re.search(r"\d+ % · [\d.,\u00a0\u202f]+ [KMG]?[Bo]/s .*\d:\d\d " + re.escape(texts["left"]), write_note.text)
                   is not None, "writing note %r lacks speed and time left" % write_note.text)

            status = driver.find_element(By.ID, "result")
            WebDriverWait(driver, 180).until(lambda d: status.text.strip() != "")
            expect(status.text.startswith(texts["done"]), "the job ended %r" % status.text)
            if not args.no_verify:
                note = driver.find_element(By.CSS_SELECTOR, "tr[data-stage=verifying] .note").text
                expect(texts["verified"] in note, "the Verifying row says %r" % note)
            expect(not verifying.is_displayed() if args.no_verify else verifying.is_displayed(),
                   "the Verifying row after the job: %s" % verifying.is_displayed())
            shown = driver.execute_script("return window.shown")
            expect(len(shown) == 1 and shown[0].startswith(texts["ready"]), "notifications: %s" % shown)
            if args.shots:
                driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", status)
                driver.save_screenshot(args.shots + "-result.png")
        except WebDriverException as e:
            failures.append("webdriver: %s" % (e.msg if hasattr(e, "msg") else e))
            print(failures[-1])
            print(driver.find_element(By.TAG_NAME, "body").text[:3000])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
