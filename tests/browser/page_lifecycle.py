#!/usr/bin/env python3
"""Drives the burn page in headless Chromium through what happens around a
job rather than in it, one scenario a run:

  visits   log in (or go on without an account) and close the tab, many
           times in a row: every visit gets in.
  reload   burn, reload the page while the job waits for a disc: the page
           shows the job again (the instruction with its countdown), then
           its plain result, and the recent burns list it.
  queue    burn while the server's session places are taken: the page shows
           its place in the queue; once the caller frees a place, the burn
           goes on to its result.
  restart  burn at real speed; once writing has begun, tell the caller (it
           restarts the server on the same port) and wait: the page says the
           server restarted, the job was interrupted and the disc is spoilt.

Exit status 0 when the page did what it should; what it showed is printed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# What the page must show, per language.
TEXTS = {
    "en": {"Continue": "Continue without an account", "Log in": "Log in", "Burn": "Burn",
           "Add files": "Add files", "Done": "Done", "writer": "writer 1", "left": "left",
           "written": "Your disc is written", "restarted": "The server restarted", "spoilt": "spoilt",
           "queue": "you are number 1 in the queue"},
    "de": {"Continue": "Ohne Konto fortfahren", "Log in": "Anmelden", "Burn": "Brennen",
           "Add files": "Dateien hinzufügen", "Done": "Fertig", "writer": "Brenner 1", "left": "noch",
           "written": "Ihre Disc ist geschrieben", "restarted": "Der Server wurde neu gestartet",
           "spoilt": "unbrauchbar", "queue": "Sie sind Nummer 1 in der Warteschlange"},
    "fr": {"Continue": "Continuer sans compte", "Log in": "Se connecter", "Burn": "Graver",
           "Add files": "Ajouter des fichiers", "Done": "Terminé", "writer": "graveur 1", "left": "encore",
           "written": "Votre disque est gravé", "restarted": "Le serveur a redémarré", "spoilt": "perdu",
           "queue": "vous êtes numéro 1 dans la file"},
}


def literal(text):
    if "'" not in text:
        return "'" + text + "'"
    return "concat('" + text.replace("'", "', \"'\", '") + "')"


def button(driver, text):
    return driver.find_element(By.XPATH, "//button[normalize-space()=%s]" % literal(text))


def chromium(lang, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1100,1500", "--user-data-dir=" + profile, "--lang=" + lang):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_page_load_timeout(30)
    return driver


def log_in(driver, url, texts, user="", password=""):
    driver.get(url + "/burn.html")
    wait = WebDriverWait(driver, 30)
    wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
    if user:
        driver.find_element(By.ID, "user").send_keys(user)
        driver.find_element(By.ID, "password").send_keys(password)
        button(driver, texts["Log in"]).click()
    else:
        wait.until(lambda d: button(d, texts["Continue"]).is_displayed())
        button(driver, texts["Continue"]).click()
    wait.until(lambda d: d.find_element(By.ID, "project").is_displayed())


def visits(driver, args, texts):
    """Each visit logs in (every third with the account), makes the log-in
    one of the users as a burn does (a session), and closes the tab; every
    one must get in."""
    home = driver.current_window_handle
    for visit in range(args.visits):
        driver.switch_to.new_window("tab")
        try:
            log_in(driver, args.url, texts, *((args.user, args.password) if visit % 3 == 2 else ()))
        except WebDriverException:
            print("visit", visit + 1, "did not get in:", driver.find_element(By.ID, "loginError").text)
            return 1
        status = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/sessions', {method: 'POST', credentials: 'same-origin',"
            " headers: {'Content-Type': 'application/json'}, body: '{}'})"
            ".then((r) => done(r.status), () => done(0));")
        if status != 201:
            print("visit", visit + 1, "could not open a session:", status)
            return 1
        driver.close()
        driver.switch_to.window(home)
        print("visit", visit + 1, "got in")
    return 0


def start_burn(driver, args, texts):
    driver.find_element(By.ID, "addFiles").send_keys(os.path.abspath(args.file))
    WebDriverWait(driver, 30).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tr")) == 1)
    speed = driver.find_element(By.ID, "speed")
    speed.clear()
    speed.send_keys("1")
    button(driver, texts["Burn"]).click()


def instruction(driver):
    return driver.find_element(By.CSS_SELECTOR, "tr[data-stage=waitingForDisc] .note").text


def wait_for_instruction(driver, texts, seconds=60):
    """The page's own insert-disc instruction, with a countdown that runs."""
    WebDriverWait(driver, seconds).until(lambda d: texts["writer"] in instruction(d))
    first = instruction(driver)
    WebDriverWait(driver, 10).until(lambda d: instruction(d) != first)
    shown = instruction(driver)
    if texts["left"] not in shown or ":" not in shown:
        print("the instruction has no countdown:", shown)
        return None
    return shown


def reload(driver, args, texts):
    log_in(driver, args.url, texts)
    start_burn(driver, args, texts)
    before = wait_for_instruction(driver, texts)
    if before is None:
        return 1
    print("before the reload:", before)
    driver.refresh()
    WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "progressArea").is_displayed())
    after = wait_for_instruction(driver, texts)
    if after is None:
        return 1
    print("after the reload:", after)
    if args.screenshot:
        driver.save_screenshot(args.screenshot)
    subprocess.run(args.feed, shell=True, check=True, timeout=30)
    result = driver.find_element(By.ID, "result")
    WebDriverWait(driver, 120).until(lambda d: result.text.strip() != "")
    print("result:", result.text)
    if not result.text.startswith(texts["Done"]) or texts["written"] not in result.text \
            or texts["writer"] not in result.text:
        return 1
    WebDriverWait(driver, 30).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#recentList li")) >= 1)
    print("recent:", [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#recentList li")])
    return 0


def queue(driver, args, texts):
    log_in(driver, args.url, texts)
    start_burn(driver, args, texts)
    note = driver.find_element(By.ID, "uploadText")
    WebDriverWait(driver, 60).until(lambda d: texts["queue"] in note.text)
    print("waiting:", note.text)
    if args.screenshot:
        driver.save_screenshot(args.screenshot)
    with open(args.signal, "w") as f:
        f.write("queued\n")
    if wait_for_instruction(driver, texts, 120) is None:
        return 1
    subprocess.run(args.feed, shell=True, check=True, timeout=30)
    result = driver.find_element(By.ID, "result")
    WebDriverWait(driver, 120).until(lambda d: result.text.strip() != "")
    print("result:", result.text)
    return 0 if result.text.startswith(texts["Done"]) else 1


def restart(driver, args, texts):
    log_in(driver, args.url, texts)
    start_burn(driver, args, texts)
    if wait_for_instruction(driver, texts) is None:
        return 1
    subprocess.run(args.feed, shell=True, check=True, timeout=30)
    bar = driver.find_element(By.ID, "stage-writing")
    WebDriverWait(driver, 120).until(lambda d: int(bar.get_attribute("value") or 0) > 0)
    print("writing at", bar.get_attribute("value"), "%: the server is restarted")
    with open(args.signal, "w") as f:
        f.write("writing\n")
    result = driver.find_element(By.ID, "result")
    WebDriverWait(driver, 180).until(lambda d: texts["restarted"] in result.text)
    print("result:", result.text)
    notice = driver.find_element(By.ID, "notice")
    print("notice:", notice.text)
    if texts["spoilt"] not in result.text or not notice.is_displayed():
        return 1
    if args.screenshot:
        driver.save_screenshot(args.screenshot)
    # The log-in went with the old run: the page offers a new one.
    if not driver.find_element(By.ID, "login").is_displayed():
        print("no way to log in again")
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["visits", "reload", "queue", "restart"])
    parser.add_argument("--url", required=True)
    parser.add_argument("--lang", default="en")
    parser.add_argument("--visits", type=int, default=11)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--file", help="the file to burn")
    parser.add_argument("--feed", help="command that puts a blank disc into the writer")
    parser.add_argument("--signal", help="file written once writing has begun (restart)")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    texts = TEXTS[args.lang]
    profile = tempfile.mkdtemp(prefix="kelvane-chromium-")
    driver = None
    try:
        driver = chromium(args.lang, profile)
        return {"visits": visits, "reload": reload, "queue": queue, "restart": restart}[args.scenario](driver, args, texts)
    except WebDriverException as e:
        print("webdriver:", e.msg if hasattr(e, "msg") else e)
        if driver:
            try:
                print(driver.find_element(By.TAG_NAME, "body").text[:3000])
            except WebDriverException:
                pass
        return 1
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
