#!/usr/bin/env python3
"""Drives the burn page in headless Chromium through WebDriver: logs in (or
goes on without an account), picks a folder with the file chooser, burns,
takes a screenshot while the job waits for a disc, lets the simulated
writer take one, and waits for the result. Every control is found by its
visible label in the page's language, so the translations are checked too.
Exit status 0 when the page reported success; the caller compares the disc.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

# The labels the page must show, per language.
LABELS = {
    "en": {"User name": "User name", "Password": "Password", "Log in": "Log in",
           "Continue": "Continue without an account", "Data disc": "Data disc", "Audio CD": "Audio CD",
           "Disc image": "Disc image", "Add files": "Add files", "Add folder": "Add folder",
           "Copies": "Copies", "Verify": "Verify after writing", "Burn": "Burn", "Cancel": "Cancel",
           "Done": "Done", "New user name": "New user name", "E-mail address": "E-mail address",
           "Register": "Register", "Mailed": "The password has been mailed to"},
    "de": {"User name": "Benutzername", "Password": "Passwort", "Log in": "Anmelden",
           "Continue": "Ohne Konto fortfahren", "Data disc": "Daten-Disc", "Audio CD": "Audio-CD",
           "Disc image": "Disc-Abbild", "Add files": "Dateien hinzufügen", "Add folder": "Ordner hinzufügen",
           "Copies": "Kopien", "Verify": "Nach dem Schreiben prüfen", "Burn": "Brennen",
           "Cancel": "Abbrechen", "Done": "Fertig", "New user name": "Neuer Benutzername",
           "E-mail address": "E-Mail-Adresse", "Register": "Registrieren",
           "Mailed": "Das Passwort wurde gemailt an"},
    "fr": {"User name": "Nom d'utilisateur", "Password": "Mot de passe", "Log in": "Se connecter",
           "Continue": "Continuer sans compte", "Data disc": "Disque de données", "Audio CD": "CD audio",
           "Disc image": "Image disque", "Add files": "Ajouter des fichiers", "Add folder": "Ajouter un dossier",
           "Copies": "Copies", "Verify": "Vérifier après l'écriture", "Burn": "Graver", "Cancel": "Annuler",
           "Done": "Terminé", "New user name": "Nouveau nom d'utilisateur",
           "E-mail address": "Adresse e-mail", "Register": "Créer le compte",
           "Mailed": "Le mot de passe a été envoyé à"},
}


def literal(text):
    """An XPath string literal for text (which may hold a quote)."""
    if "'" not in text:
        return "'" + text + "'"
    return "concat('" + text.replace("'", "', \"'\", '") + "')"


def by_label(driver, text):
    """The control a <label> with exactly this text names."""
    label = driver.find_element(By.XPATH, "//label[normalize-space()=%s]" % literal(text))
    target = label.get_attribute("for")
    if target:
        return driver.find_element(By.ID, target)
    return label.find_element(By.XPATH, ".//input")


def button(driver, text):
    return driver.find_element(By.XPATH, "//button[normalize-space()=%s]" % literal(text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--lang", default="en")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--feed", required=True, help="command that puts a blank disc into the writer")
    parser.add_argument("--files", type=int, required=True, help="files the folder holds")
    parser.add_argument("--drop", action="store_true", help="drop the folder on the page instead of picking it")
    parser.add_argument("--register", nargs=2, metavar=("NAME", "EMAIL"),
                        help="ask for an account on the page first (the password goes by mail)")
    parser.add_argument("--expect-note", action="append", default=[],
                        help="a line the result must list (a name changed on the disc)")
    args = parser.parse_args()
    labels = LABELS[args.lang]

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
    try:
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                  options=options)
        driver.set_page_load_timeout(30)
        wait = WebDriverWait(driver, 30)
        driver.get(args.url + "/burn.html")
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        for key in ("User name", "Password"):
            by_label(driver, labels[key])
        if args.register:
            by_label(driver, labels["New user name"]).send_keys(args.register[0])
            by_label(driver, labels["E-mail address"]).send_keys(args.register[1])
            button(driver, labels["Register"]).click()
            result = driver.find_element(By.ID, "registerResult")
            wait.until(lambda d: result.text.strip() != "")
            if result.text != labels["Mailed"] + " " + args.register[1]:
                print("registering:", result.text)
                return 1
        if args.user:
            by_label(driver, labels["User name"]).send_keys(args.user)
            by_label(driver, labels["Password"]).send_keys(args.password)
            button(driver, labels["Log in"]).click()
        else:
            wait.until(lambda d: button(d, labels["Continue"]).is_displayed())
            button(driver, labels["Continue"]).click()
        wait.until(lambda d: d.find_element(By.ID, "project").is_displayed())
        for key in ("Audio CD", "Disc image", "Add files", "Copies", "Verify"):
            by_label(driver, labels[key])
        by_label(driver, labels["Data disc"]).click()
        # The medium list is the server's: its media in its order, and the
        # space left counts what the chosen one holds.
        with urllib.request.urlopen(args.url + "/api/info", timeout=10) as answer:
            served = [m["name"] for m in json.load(answer)["media"]]
        medium = Select(driver.find_element(By.ID, "medium"))
        offered = [o.get_attribute("value") for o in medium.options]
        if offered != served:
            print("media offered", offered, "but the server writes", served)
            return 1
        if "BD-R" in offered:
            medium.select_by_value("BD-R")
            left = driver.find_element(By.ID, "discLeft").text
            # In the page's language: "23.3 GB", "23,3 GB", "23,3 Go".
            unit, point = {"en": ("GB", "."), "de": ("GB", ","), "fr": ("Go", ",")}[args.lang]
            number = left.split()[0]
            if not left.endswith(unit) or point not in number or float(number.replace(",", ".")) < 20:
                print("a BD-R would have", left, "left")
                return 1
        medium.select_by_value("CD-R")
        if args.drop:
            # A drag from the desktop, as the DevTools protocol sends it: the
            # folder's path, dropped on the middle of the drop zone.
            x, y = driver.execute_script(
                "const r = document.getElementById('dropZone').getBoundingClientRect();"
                "return [r.x + r.width / 2, r.y + r.height / 2];")
            data = {"items": [], "files": [os.path.abspath(args.folder)], "dragOperationsMask": 1}
            for kind in ("dragEnter", "dragOver", "drop"):
                driver.execute_cdp_cmd("Input.dispatchDragEvent", {"type": kind, "x": x, "y": y, "data": data})
        else:
            by_label(driver, labels["Add folder"]).send_keys(os.path.abspath(args.folder))
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tr")) == args.files)
        button(driver, labels["Burn"]).click()
        # The job waits for a disc: the page shows the reservation text.
        WebDriverWait(driver, 60).until(
            lambda d: d.find_element(By.CSS_SELECTOR, "tr[data-stage=waitingForDisc] .note").text.strip() != "")
        upload = driver.find_element(By.ID, "uploadProgress")
        if upload.get_attribute("value") != "100":
            print("upload bar at", upload.get_attribute("value"))
            return 1
        button(driver, labels["Cancel"])
        driver.save_screenshot(args.screenshot)
        subprocess.run(args.feed, shell=True, check=True, timeout=30)
        status = driver.find_element(By.XPATH, "//*[@role='status']")
        WebDriverWait(driver, 120).until(lambda d: status.text.strip() != "")
        print("status:", status.text)
        notes = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#resultNotes li")]
        print("notes:", notes)
        missing = [n for n in args.expect_note if n not in notes]
        if missing:
            print("the result does not list", missing)
            return 1
        if not status.text.startswith(labels["Done"]):
            return 1
        # Left once its job is done, the page's log-in ends: it holds nothing.
        token = driver.get_cookie("klvtoken")["value"]
        driver.get("about:blank")
        for _ in range(50):
            try:
                request = urllib.request.Request(args.url + "/api/session", headers={"Cookie": "klvtoken=" + token})
                urllib.request.urlopen(request, timeout=10).close()
            except urllib.error.HTTPError as e:
                if e.code == 401:
                    return 0
            time.sleep(0.1)
        print("the log-in outlived the page")
        return 1
    except WebDriverException as e:
        print("webdriver:", e.msg if hasattr(e, "msg") else e)
        if driver:
            try:
                print(driver.find_element(By.TAG_NAME, "body").text[:2000])
            except WebDriverException:
                pass
        return 1
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
