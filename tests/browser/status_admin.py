#!/usr/bin/env python3
"""Drives the status page's administrator controls in headless Chromium
through WebDriver: logs in as an administrator, holds the waiting job of
one owner, releases it and cancels it, each time waiting until the list
(read back from the server) shows the change. Checks that the page names
its language, that axe-core finds nothing serious or moderate before and
after the log-in, and that the controls fit a 390 px wide window. Controls
are found by their visible text in the page's language, so the translations
are checked too. Exit status 0 when every step went as expected.
"""
import argparse
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        WebDriverException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

LABELS = {
    "en": {"User name": "User name", "Password": "Password", "Log in": "Log in", "Hold": "Hold",
           "Release": "Release", "Cancel": "Cancel", "waiting": "waiting", "held": "held",
           "Administration": "Administration"},
    "de": {"User name": "Benutzername", "Password": "Passwort", "Log in": "Anmelden", "Hold": "Anhalten",
           "Release": "Freigeben", "Cancel": "Abbrechen", "waiting": "wartet", "held": "angehalten",
           "Administration": "Verwaltung"},
    "fr": {"User name": "Nom d'utilisateur", "Password": "Mot de passe", "Log in": "Se connecter",
           "Hold": "Suspendre", "Release": "Reprendre", "Cancel": "Annuler", "waiting": "en attente",
           "held": "suspendu", "Administration": "Administration"},
}


def literal(text):
    """An XPath string literal for text (which may hold a quote)."""
    if "'" not in text:
        return "'" + text + "'"
    return "concat('" + text.replace("'", "', \"'\", '") + "')"


def by_label(driver, text):
    label = driver.find_element(By.XPATH, "//label[normalize-space()=%s]" % literal(text))
    return driver.find_element(By.ID, label.get_attribute("for"))


def job_row(driver, owner):
    """The row of owner's job in the administrator's list, or None."""
    for row in driver.find_elements(By.CSS_SELECTOR, "#adminJobRows tr[data-job]"):
        cells = row.find_elements(By.TAG_NAME, "td")
        if len(cells) > 1 and cells[1].text == owner:
            return row
    return None


def click_in_row(driver, owner, text):
    """Clicks the button text in owner's row; the list is drawn anew every
    few seconds, so a row found just before may have been replaced."""
    def attempt(d):
        try:
            row = job_row(d, owner)
            if row is None:
                return False
            row.find_element(By.XPATH, ".//button[normalize-space()=%s]" % literal(text)).click()
            return True
        except (StaleElementReferenceException, NoSuchElementException):
            return False
    WebDriverWait(driver, 30).until(attempt)


def row_state(driver, owner):
    """data-state and the shown state of owner's row; (None, None) without one."""
    for _ in range(10):
        try:
            row = job_row(driver, owner)
            if row is None:
                return None, None
            return row.get_attribute("data-state"), row.find_element(By.CSS_SELECTOR, "td.state").text
        except StaleElementReferenceException:
            continue
    return None, None


def axe_findings(driver, axe_source):
    """axe-core's serious, critical and moderate violations on the page."""
    driver.execute_script(axe_source)
    violations = driver.execute_async_script(
        "var done = arguments[0];"
        "axe.run(document, {resultTypes: ['violations']})"
        "  .then(function (r) { done(r.violations); })"
        "  .catch(function (e) { done([{id: 'axe-error', impact: 'serious', help: String(e), nodes: []}]); });")
    return ["%s (%s): %s %s" % (v["id"], v["impact"], v["help"],
                                [n.get("target") for n in v.get("nodes", [])][:3])
            for v in violations if v.get("impact") in ("moderate", "serious", "critical")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--lang", default="en")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--owner", required=True, help="whose waiting job is held, released and cancelled")
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--narrow-screenshot", default="", help="a screenshot at 390 px as well")
    parser.add_argument("--axe", required=True, help="axe.min.js")
    args = parser.parse_args()
    labels = LABELS[args.lang]
    with open(args.axe, encoding="utf-8") as f:
        axe_source = f.read()

    profile = tempfile.mkdtemp(prefix="kelvane-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # root cannot use the sandbox
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1100,1500", "--user-data-dir=" + profile, "--lang=" + args.lang):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"intl.accept_languages": args.lang})
    driver = None
    failures = []
    step = "open the page"
    try:
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                  options=options)
        driver.set_page_load_timeout(30)
        driver.set_script_timeout(60)
        wait = WebDriverWait(driver, 30)
        driver.get(args.url + "/status.html")
        wait.until(lambda d: d.find_element(By.ID, "adminBlock").is_displayed())
        lang = driver.find_element(By.TAG_NAME, "html").get_attribute("lang")
        if lang != args.lang:
            failures.append("the page names its language %r, not %r" % (lang, args.lang))
        title = driver.find_element(By.ID, "adminTitle").text
        if title != labels["Administration"]:
            failures.append("the controls' heading is %r" % title)
        failures += ["before the log-in: " + f for f in axe_findings(driver, axe_source)]

        step = 'log in'
        by_label(driver, labels["User name"]).send_keys(args.user)
        by_label(driver, labels["Password"]).send_keys(args.password)
        driver.find_element(By.XPATH, "//form[@id='adminLogin']//button[normalize-space()=%s]"
                            % literal(labels["Log in"])).click()
        wait.until(lambda d: d.find_element(By.ID, "adminControls").is_displayed())
        wait.until(lambda d: row_state(d, args.owner)[0] is not None)
        if row_state(driver, args.owner)[0] != "waiting":
            failures.append("the job is %s, not waiting" % row_state(driver, args.owner)[0])

        step = "hold"
        click_in_row(driver, args.owner, labels["Hold"])
        wait.until(lambda d: row_state(d, args.owner)[0] == "held")
        if row_state(driver, args.owner)[1] != labels["held"]:
            failures.append("a held job reads %r" % row_state(driver, args.owner)[1])
        failures += ["logged in: " + f for f in axe_findings(driver, axe_source)]
        driver.save_screenshot(args.screenshot)

        # 390 px: nothing of the block is cut off and the page does not
        # scroll sideways; a wide table may scroll within its own box.
        step = '390 px'
        driver.set_window_size(390, 1200)
        width = driver.execute_script("return document.documentElement.clientWidth;")
        overflow = driver.execute_script(
            "var b = document.getElementById('adminBlock'), out = [];"
            "b.querySelectorAll('button, input, select, label, h2, p, legend').forEach(function (e) {"
            "  if (e.closest('div.scroll')) return;"  # the list scrolls in its own box
            "  var r = e.getBoundingClientRect();"
            "  if (r.width > 0 && (r.right > document.documentElement.clientWidth + 1 || r.left < -1))"
            "    out.push(e.tagName + ' ' + (e.textContent || e.id).trim().slice(0, 30) + ' ' + r.right);"
            "});"
            "var table = b.querySelector('div.scroll');"
            "if (table.getBoundingClientRect().right > document.documentElement.clientWidth + 1)"
            "  out.push('the list is wider than the window');"
            "if (document.documentElement.scrollWidth > document.documentElement.clientWidth + 1)"
            "  out.push('the page scrolls sideways: ' + document.documentElement.scrollWidth + ' by ' +"
            "    Array.prototype.filter.call(document.body.querySelectorAll('*'), function (e) {"
            "      return e.getBoundingClientRect().right > document.documentElement.clientWidth + 1 &&"
            "        !e.closest('table.grid');"
            "    }).slice(-3).map(function (e) { return e.tagName + '.' + e.className + '#' + e.id; }).join(', '));"
            "return out;")
        if overflow:
            failures.append("at %d px: %s" % (width, overflow))
        if args.narrow_screenshot:
            driver.save_screenshot(args.narrow_screenshot)
        driver.set_window_size(1100, 1500)

        step = "release"
        click_in_row(driver, args.owner, labels["Release"])
        wait.until(lambda d: row_state(d, args.owner)[0] == "waiting")
        if row_state(driver, args.owner)[1] != labels["waiting"]:
            failures.append("a released job reads %r" % row_state(driver, args.owner)[1])

        step = "cancel"
        click_in_row(driver, args.owner, labels["Cancel"])
        wait.until(lambda d: row_state(d, args.owner)[0] is None)
    except WebDriverException as e:
        failures.append("webdriver at %s: %s %s" % (step, type(e).__name__, e.msg if hasattr(e, "msg") else e))
        if driver:
            try:
                failures.append("message: " + driver.find_element(By.ID, "adminMessage").text)
                failures.append(driver.find_element(By.ID, "adminBlock").text[:2000])
            except WebDriverException:
                pass
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
