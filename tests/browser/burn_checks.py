#!/usr/bin/env python3
"""The burn page's checks before the upload, in headless Chromium: a list
larger than the disc or the quota, files that are no audio or no disc
image, Copies and Speed out of range all keep Burn disabled with the reason
shown, and nothing reaches the server (no session is opened). A larger
medium is offered and taken; an audio CD counts minutes. The expected
sentences are the page's own (hidden) texts, so any language runs.
Exit status 0 when every check held; otherwise what failed is printed."""
import argparse
import json
import os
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
    parser.add_argument("--dir", required=True, help="the files the test made")
    parser.add_argument("--lang", default="en")
    args = parser.parse_args()
    path = lambda name: os.path.join(os.path.abspath(args.dir), name)  # noqa: E731

    with Chromium(args.lang) as driver:
        try:
            wait = WebDriverWait(driver, 30)
            driver.get(args.url + "/burn.html")
            wait.until(lambda d: d.find_element(By.ID, "anonymousButton").is_displayed())
            driver.find_element(By.ID, "anonymousButton").click()
            wait.until(lambda d: d.find_element(By.ID, "project").is_displayed())
            texts = driver.execute_script(
                "const t = {}; document.querySelectorAll('#checkTexts [data-key], #texts [data-key]')"
                ".forEach((e) => { t[e.dataset.key] = e.textContent; }); return t;")
            burn = driver.find_element(By.ID, "burnButton")

            def blockers():
                return [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#blockers li")]

            def settle():
                wait.until(lambda d: texts["checking"] not in blockers())

            def session_open():
                answer = driver.execute_async_script(
                    "const done = arguments[0];"
                    "fetch('/api/session', {credentials: 'same-origin'}).then((r) => r.json())"
                    ".then((j) => done(JSON.stringify(j)), (e) => done('{}'));")
                return json.loads(answer).get("open", False)

            def add(*names):
                before = len(driver.find_elements(By.CSS_SELECTOR, "#files tr"))
                driver.find_element(By.ID, "addFiles").send_keys("\n".join(path(n) for n in names))
                wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tr")) == before + len(names))
                settle()

            def clear():
                driver.find_element(By.ID, "clearButton").click()

            def kind(value):
                driver.find_element(By.CSS_SELECTOR, "input[name=kind][value=%s]" % value).click()

            def try_to_burn(what):
                burn.click()  # a disabled button does nothing; an enabled one would upload
                time.sleep(0.5)
                expect(not session_open(), what + ": a session was opened, so bytes went out")

            # More than a CD and more than the quota: both said, Burn disabled.
            kind("data")
            add("big.bin")
            reasons = blockers()
            expect(any(r.startswith(texts["overDisc"]) for r in reasons), "no disc reason in %s" % reasons)
            expect(any(r.startswith(texts["overQuota"]) for r in reasons), "no quota reason in %s" % reasons)
            expect(not burn.is_enabled(), "Burn enabled for a list larger than the disc")
            try_to_burn("oversized list")
            # The larger medium on offer takes the list; the quota still does not.
            offer = driver.find_element(By.ID, "largerButton")
            expect(offer.is_displayed(), "no larger medium offered")
            if offer.is_displayed():
                offer.click()
                medium = driver.find_element(By.ID, "medium").get_attribute("value")
                expect(medium != "CD-R", "the offer left the medium at CD-R")
                reasons = blockers()
                expect(not any(r.startswith(texts["overDisc"]) for r in reasons), "disc reason stays: %s" % reasons)
                expect(any(r.startswith(texts["overQuota"]) for r in reasons), "quota reason gone: %s" % reasons)
                expect(not burn.is_enabled(), "Burn enabled over the quota")
            driver.execute_script("document.getElementById('medium').value = 'CD-R';"
                                  "document.getElementById('medium').dispatchEvent(new Event('change'));")
            clear()

            # Copies and Speed: the field is named, the limits given.
            add("small.txt")
            expect(burn.is_enabled(), "Burn disabled for a list that fits: %s" % blockers())
            copies_label = driver.find_element(By.CSS_SELECTOR, "label[for=copies]").text
            speed_label = driver.find_element(By.CSS_SELECTOR, "label[for=speed]").text
            for field, value, label in (("copies", "0", copies_label), ("speed", "999", speed_label),
                                        ("copies", "1.5", copies_label)):
                box = driver.find_element(By.ID, field)
                old = box.get_attribute("value")
                box.clear()
                box.send_keys(value)
                reasons = blockers()
                expect(any(r.startswith(label + ":") for r in reasons), "%s=%s not named: %s" % (field, value, reasons))
                expect(not burn.is_enabled(), "Burn enabled with %s=%s" % (field, value))
                box.clear()
                box.send_keys(old)
            expect(blockers() == [] and burn.is_enabled(), "fields back in range still block: %s" % blockers())
            clear()

            # An audio CD: what is no audio is named and refused; a WAV counts its minutes.
            kind("audio")
            add("noise.wav", "readme.txt", "tone.wav", "noise.mp3")
            reasons = blockers()
            for name in ("noise.wav", "readme.txt", "noise.mp3"):
                expect(name + " " + texts["notAudio"] in reasons, "%s not refused: %s" % (name, reasons))
            expect(not any(r.startswith("tone.wav") for r in reasons), "tone.wav refused: %s" % reasons)
            expect(not burn.is_enabled(), "Burn enabled with files that are no audio")
            try_to_burn("non-audio files")
            clear()
            add("tone.wav", "tone.mp3", "tone.ogg")
            expect(blockers() == [] and burn.is_enabled(), "real audio blocks: %s" % blockers())
            total = driver.find_element(By.ID, "total").text
            # 2.6 s each, three tracks: 7.8 s, shown rounded up.
            expect("0:08" in total, "the audio total is %r, not 0:08 of playing time" % total)
            add("long.wav")
            reasons = blockers()
            expect(any(r.startswith(texts["overMinutes"]) for r in reasons), "81 minutes fit: %s" % reasons)
            expect(not burn.is_enabled(), "Burn enabled for 81 minutes of audio")
            clear()

            # A disc image: a text is none, an ISO 9660 image is one.
            kind("image")
            add("readme.txt")
            expect("readme.txt " + texts["notImage"] in blockers(), "readme.txt taken as an image: %s" % blockers())
            try_to_burn("a text as disc image")
            clear()
            add("disc.iso")
            expect(blockers() == [] and burn.is_enabled(), "the ISO image blocks: %s" % blockers())
        except WebDriverException as e:
            failures.append("webdriver: %s" % (e.msg if hasattr(e, "msg") else e))
            print(failures[-1])
            print(driver.find_element(By.TAG_NAME, "body").text[:2000])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
