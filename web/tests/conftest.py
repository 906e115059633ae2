"""Headless Chromium for the replay page's tests, and the replay files they
open. The browser is found on PATH or through VELSORK_CHROMIUM and
VELSORK_CHROMEDRIVER; a missing browser fails the tests, it never skips
them. The replay files are written by the built velsork-replay
(VELSORK_REPLAY, set by CTest)."""

import os
import pathlib
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

import replays

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
WINDOW_SIZE = (1400, 900)


def find_program(variable, names):
    setting = os.environ.get(variable)
    if setting:
        return setting
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    pytest.fail(f"no {names[0]} found: install it (utils/setup/setup-deps) or set {variable}", pytrace=False)


def chromium_arguments(user_data_dir):
    args = [
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        f"--user-data-dir={user_data_dir}",
        f"--window-size={WINDOW_SIZE[0]},{WINDOW_SIZE[1]}",
        "--force-device-scale-factor=1",
    ]
    # Chromium will not start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


def start_browser(user_data_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("VELSORK_CHROMIUM", ["chromium", "chromium-browser"])
    for arg in chromium_arguments(user_data_dir):
        options.add_argument(arg)
    service = Service(executable_path=find_program("VELSORK_CHROMEDRIVER", ["chromedriver"]))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_script_timeout(20)
    return driver


@pytest.fixture(scope="session")
def browser():
    with tempfile.TemporaryDirectory(prefix="velsork-chromium-") as profile:
        driver = start_browser(profile)
        try:
            yield driver
        finally:
            driver.quit()


@pytest.fixture(scope="session")
def events_replay(tmp_path_factory):
    """The replay file of the recorded fixture game (a bounce and the time
    limit, a crater, a martian, home) with the controller's debug file, as
    `velsork-replay --html` writes it."""
    out = tmp_path_factory.mktemp("events") / "events_game.html"
    return replays.export(out, FIXTURES / "events_game.vrec", debug=FIXTURES / "events_game.debug.jsonl")


@pytest.fixture(scope="session")
def events_document(events_replay):
    """The document inside that file: what the page was given."""
    return replays.document_of(events_replay)


@pytest.fixture
def open_replay(browser, events_replay):
    """open_replay([path]) opens a replay file (the fixture game's unless
    `path` names another) from file://, waiting for the page's hook."""
    def open_file(path=None):
        browser.get(pathlib.Path(path or events_replay).resolve().as_uri())
        wait_for_hook(browser)
        return browser
    return open_file


def wait_for_hook(browser, timeout=10):
    from selenium.webdriver.support.ui import WebDriverWait
    WebDriverWait(browser, timeout).until(
        lambda d: d.execute_script("return !!(window.velsorkReplay && window.velsorkReplay.ready)"))
    drawn(browser)


def drawn(browser):
    """Waits until the page has drawn its current state."""
    browser.execute_async_script("window.velsorkReplay.drawn().then(arguments[arguments.length - 1]);")


def hook(browser, expression, *args):
    return browser.execute_script(f"return window.velsorkReplay.{expression};", *args)
