"""The page served over HTTP, as `velsork-replay --serve` serves it: the
page at / and the document at /replay.json, which the page polls (with the
ETag) and reloads when the recording changed. A small HTTP server on an
ephemeral loopback port plays the served program's part."""

import copy
import http.server
import json
import threading

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import replay_document
from conftest import hook, wait_for_hook


class ServedReplay:
    def __init__(self, page):
        self.page = page.encode("utf-8")
        self.document = None
        self.version = 0
        self.statuses = []
        self.lock = threading.Lock()

    def publish(self, document):
        with self.lock:
            self.document = json.dumps(document).encode("utf-8")
            self.version += 1

    def handler(self):
        served = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with served.lock:
                    body, etag = served.document, f'"{served.version}"'
                if self.path == "/":
                    self.reply(200, "text/html; charset=utf-8", served.page)
                elif self.path == "/replay.json":
                    if self.headers.get("If-None-Match") == etag:
                        self.reply(304, None, b"")
                    else:
                        self.reply(200, "application/json", body, etag)
                else:
                    self.reply(404, "text/plain", b"not found")

            def reply(self, status, content_type, body, etag=None):
                served.statuses.append((self.path, status))
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                if etag:
                    self.send_header("ETag", etag)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        return Handler


@pytest.fixture
def serve():
    servers = []

    def start(page, document):
        served = ServedReplay(page)
        served.publish(document)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), served.handler())
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return served, f"http://127.0.0.1:{server.server_address[1]}/"

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("embedded", [False, True], ids=["placeholder-left", "document-embedded"])
def test_served_page_reloads_when_the_recording_grows(browser, template, serve, events_document, embedded):
    partial = copy.deepcopy(events_document)
    partial["runs"] = partial["runs"][:2]
    partial["endsEarly"] = True
    page = replay_document.embed(template, partial) if embedded else template
    served, url = serve(page, partial)
    browser.get(url)
    wait_for_hook(browser)
    run_buttons = lambda: len(browser.find_elements(By.CSS_SELECTOR, "#run-list button"))
    assert run_buttons() == 2
    assert browser.find_element(By.ID, "ends-early").is_displayed()
    hook(browser, "seek(2, 500)")

    served.publish(events_document)
    WebDriverWait(browser, 10).until(lambda d: run_buttons() == 4)
    assert not browser.find_element(By.ID, "ends-early").is_displayed()
    at = hook(browser, "currentFrame()")
    assert (at["run"], at["t"]) == (2, 500)
    assert len(browser.find_elements(By.CSS_SELECTOR, ".timeline")) == 4
    # Between changes the page asks with the ETag and gets "not modified".
    WebDriverWait(browser, 10).until(lambda d: ("/replay.json", 304) in served.statuses[-3:])
