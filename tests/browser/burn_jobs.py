#!/usr/bin/env python3
"""The burn page's other jobs in headless Chromium, logged in with an
account: the Advanced options with their help (multisession and closing the
disc exclude each other), a list kept under a name and burnt, then burnt
again from "Kept on the server" without a byte uploaded, a rewritable disc
blanked, the password changed (two that differ are refused first). Exit
status 0 when all of it held; the caller compares the discs and logs in
with the new password."""
import argparse
import os
import subprocess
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
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--new-password", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--vdrive", required=True, help="the simulated drives' command, to insert media")
    parser.add_argument("--lang", default="en")
    args = parser.parse_args()

    with Chromium(args.lang) as driver:
        try:
            wait = WebDriverWait(driver, 30)
            driver.get(args.url + "/burn.html")
            wait.until(lambda d: d.find_element(By.ID, "user").is_displayed())
            driver.find_element(By.ID, "user").send_keys(args.user)
            driver.find_element(By.ID, "password").send_keys(args.password)
            driver.find_element(By.ID, "loginButton").click()
            wait.until(lambda d: d.find_element(By.ID, "project").is_displayed())
            texts = driver.execute_script(
                "const t = {}; document.querySelectorAll('#texts [data-key], #jobTexts [data-key]')"
                ".forEach((e) => { t[e.dataset.key] = e.textContent; }); return t;")
            # Uploads are counted: a burn again must make none.
            driver.execute_script(
                "window.puts = 0; const open = XMLHttpRequest.prototype.open;"
                "XMLHttpRequest.prototype.open = function (m, u) { if (m === 'PUT') ++window.puts;"
                " return open.apply(this, arguments); };")

            # Advanced: folded away, one line of help for each option.
            advanced = driver.find_element(By.ID, "advanced")
            multisession = driver.find_element(By.ID, "multisession")
            close = driver.find_element(By.ID, "closeDisc")
            expect(not driver.execute_script("return arguments[0].checkVisibility()", multisession),
                   "the advanced options are not folded away")
            advanced.find_element(By.TAG_NAME, "summary").click()
            for option in ("volumeID", "joliet", "rockRidge", "multisession", "closeDisc"):
                help_id = driver.find_element(By.ID, option).get_attribute("aria-describedby")
                help_text = driver.find_element(By.ID, help_id).text if help_id else ""
                expect(help_text.strip() != "", "%s has no line of help" % option)
            multisession.click()
            expect(multisession.is_selected() and not close.is_selected(), "multisession left the disc closed")
            close.click()
            expect(close.is_selected() and not multisession.is_selected(), "closing left multisession on")

            def job(start, feed):
                status = driver.find_element(By.ID, "result")
                driver.execute_script("document.getElementById('result').textContent = ''")
                start()
                disc = driver.find_element(By.CSS_SELECTOR, "tr[data-stage=waitingForDisc] .note")
                WebDriverWait(driver, 60).until(lambda d: disc.text.strip() != "" or status.text.strip() != "")
                subprocess.run(args.vdrive + " insert 0 " + feed, shell=True, check=True, timeout=30)
                WebDriverWait(driver, 120).until(lambda d: status.text.strip() != "")
                return status.text

            # A list kept as "trip" and burnt.
            driver.find_element(By.ID, "keepName").send_keys("trip")
            driver.find_element(By.ID, "addFiles").send_keys(os.path.abspath(args.file))
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tr")) == 1)
            result = job(lambda: driver.find_element(By.ID, "burnButton").click(), "cd-r")
            expect(result.startswith(texts["done"]), "the first burn ended %r" % result)
            puts = driver.execute_script("return window.puts")
            expect(puts == 1, "the first burn made %d uploads" % puts)
            again = "%s trip" % texts["burnAgain"]
            wait.until(lambda d: d.find_elements(By.XPATH, "//button[@aria-label=\"%s\"]" % again))
            # And burnt again from the server's copy.
            result = job(lambda: driver.find_element(By.XPATH, "//button[@aria-label=\"%s\"]" % again).click(),
                         "cd-r")
            expect(result.startswith(texts["done"]), "the burn again ended %r" % result)
            puts = driver.execute_script("return window.puts")
            expect(puts == 1, "burning again uploaded (%d uploads in all)" % puts)

            # A rewritable disc with something on it, blanked.
            subprocess.run(args.vdrive + " insert 0 cd-rw", shell=True, check=True, timeout=30)
            result = job(lambda: driver.find_element(By.ID, "blankButton").click(), "cd-rw")
            expect(result.startswith(texts["done"]), "blanking ended %r" % result)

            # A new password: two that differ are refused in the page.
            form = {k: driver.find_element(By.ID, k) for k in ("newPassword", "newPasswordAgain")}
            form["newPassword"].send_keys(args.new_password)
            form["newPasswordAgain"].send_keys(args.new_password + "x")
            driver.find_element(By.ID, "passwordButton").click()
            answer = driver.find_element(By.ID, "passwordResult")
            wait.until(lambda d: answer.text.strip() != "")
            expect(answer.text == texts["passwordsDiffer"], "differing passwords: %r" % answer.text)
            form["newPasswordAgain"].clear()
            form["newPasswordAgain"].send_keys(args.new_password)
            driver.find_element(By.ID, "passwordButton").click()
            wait.until(lambda d: answer.text != texts["passwordsDiffer"])
            expect(answer.text == texts["passwordChanged"], "changing the password: %r" % answer.text)
        except WebDriverException as e:
            failures.append("webdriver: %s" % (e.msg if hasattr(e, "msg") else e))
            print(failures[-1])
            print(driver.find_element(By.TAG_NAME, "body").text[:3000])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
