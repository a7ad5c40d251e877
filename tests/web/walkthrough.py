#!/usr/bin/python3
"""Walk through the board's web pages in headless chromium.

usage: walkthrough.py BASE_URL SCREENSHOT WORKDIR

Each step prints its name on stderr; the first failed check ends the walk
with exit status 1 and says what was expected.
"""
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

BASE, SHOT, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
WAIT = 60.0  # as the C++ tests wait: a loaded machine must not fail the walk


def step(text):
    print("walk: " + text, file=sys.stderr, flush=True)


def fail(text):
    print("walk FAILED: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def check(cond, text):
    if not cond:
        fail(text)


def wait_for(cond, text):
    end = time.time() + WAIT
    while time.time() < end:
        try:
            if cond():
                return
        except Exception:  # the page is being replaced
            pass
        time.sleep(0.1)
    fail("timed out waiting for " + text + "; page: " + driver.page_source[:600])


def is_login_page():
    return len(driver.find_elements(By.NAME, ".PASSWORD")) == 1


def is_index_page():
    return "Board information" in driver.page_source


def leave_page(action):
    """Runs the action (a click that posts or follows a link) and waits
    until the browser has left the page it was on."""
    old = driver.find_element(By.TAG_NAME, "html")
    action()
    WebDriverWait(driver, WAIT).until(EC.staleness_of(old))


def login(password):
    field = driver.find_element(By.NAME, ".PASSWORD")
    field.clear()
    field.send_keys(password)
    leave_page(driver.find_element(By.ID, "login").click)


def confirm_alert(accept):
    alert = WebDriverWait(driver, WAIT).until(EC.alert_is_present())
    check(alert.text == "Delete Files?", "the confirm text, got " + alert.text)
    if accept:
        alert.accept()
    else:
        alert.dismiss()


opts = webdriver.ChromeOptions()
# The browser itself: Debian's wrapper script reads /etc/chromium.d, which the
# test's board root does not have.
opts.binary_location = "/usr/lib/chromium/chromium"
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--no-first-run", "--disable-extensions", "--user-data-dir=" + WORK + "/profile",
          "--window-size=1100,800"):
    opts.add_argument(a)
service = Service(executable_path="/usr/bin/chromedriver", log_path=WORK + "/chromedriver.log",
                  service_args=["--enable-chrome-logs"])
driver = webdriver.Chrome(service=service, options=opts)
driver.set_page_load_timeout(WAIT)
try:
    step("index shows the board information with every variable filled")
    driver.get(BASE + "/")
    wait_for(is_index_page, "the index page")
    check("$$" not in driver.page_source, "a page variable left on the index")
    check("voice-mail board" in driver.page_source, "the board's name on the index")

    step("a setting changed in the form is read back")
    driver.get(BASE + "/settings.htm")
    field = driver.find_element(By.ID, "IF0IPGATEWAY")
    field.clear()
    field.send_keys("10.1.1.254")
    leave_page(driver.find_element(By.ID, "save").click)
    wait_for(lambda: driver.find_element(By.ID, "IF0IPGATEWAY").get_attribute("value") == "10.1.1.254",
             "the stored gateway in the settings form")
    driver.get(BASE + "/settings.htm")
    check(driver.find_element(By.ID, "IF0IPGATEWAY").get_attribute("value") == "10.1.1.254",
          "the gateway read back after a fresh load")

    step("a new password, then the login page")
    driver.get(BASE + "/newpass.htm")
    driver.find_element(By.ID, "newpassword").send_keys("walk-pw1")
    leave_page(driver.find_element(By.ID, "setpass").click)
    wait_for(is_login_page, "the login page after the new password")
    driver.get(BASE + "/settings.htm")
    wait_for(is_login_page, "the login page instead of the settings")

    step("a wrong password keeps the login page")
    login("not-it")
    wait_for(is_login_page, "the login page after a wrong password")
    check(not is_index_page(), "the index after a wrong password")
    check(driver.find_element(By.ID, "loginnote").text == "Wrong password.", "the login page saying why")

    step("the right password opens the index")
    login("walk-pw1")
    wait_for(is_index_page, "the index after the right password")

    step("greeting delete asks first")
    driver.get(BASE + "/sg_ind_down.htm")
    wait_for(lambda: "[Type #2]" in driver.page_source, "the greeting list")
    check('href="2_3.wav"' in driver.page_source, "greeting 3 of set 2 in the list")
    box = driver.find_element(By.CSS_SELECTOR, "input[name=SGLIST2][value='3']")
    box.click()
    driver.find_element(By.ID, "sgdelete").click()
    confirm_alert(False)
    time.sleep(0.5)
    check('href="2_3.wav"' in driver.page_source, "greeting 3 of set 2 kept after cancel")
    leave_page(lambda: (driver.find_element(By.ID, "sgdelete").click(), confirm_alert(True)))
    wait_for(lambda: "[Type #2]" in driver.page_source and 'href="2_3.wav"' not in driver.page_source,
             "the list without greeting 3 of set 2")
    check('href="2_9.wav"' in driver.page_source, "greeting 9 of set 2 kept")

    step("log view of the newest record")
    driver.get(BASE + "/log.htm")
    wait_for(lambda: driver.find_element(By.ID, "count").text == "2", "the record count on the log form")
    driver.find_element(By.ID, "LAST_OPT").click()
    leave_page(driver.find_element(By.ID, "view").click)
    wait_for(lambda: "index(2)" in driver.page_source, "the newest record")
    check("index(1)" not in driver.page_source, "only the newest record")
    check(driver.find_element(By.ID, "LAST_OPT").is_selected(), "the option kept ticked")
    driver.save_screenshot(SHOT)

    step("logout ends the login")
    driver.get(BASE + "/index.htm")
    wait_for(is_index_page, "the index before logout")
    leave_page(driver.find_element(By.LINK_TEXT, "Logout").click)
    wait_for(is_login_page, "the login page after logout")
    driver.get(BASE + "/index.htm")
    wait_for(is_login_page, "the login page for the index after logout")
    step("done")
finally:
    driver.quit()
