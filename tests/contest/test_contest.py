"""A contest of four submissions on two bundled maps and three seeds: the
sample bot, a Python controller (named and writing to standard error like
an attacker of the site), one that does not build, and a hostile one.
check, run, a killed run resumed, a changed submission, and the published
site in headless Chromium."""

import os
import re
import shutil
import signal
import socket
import sqlite3
import time
import urllib.parse

import pytest

from conftest import (EXAMPLE, FIXTURES, SOURCE, contest, rows, sandbox_processes, start, wait_for_hook,
                      write_contest)

MAPS = {m: os.path.join(SOURCE, "maps", m) for m in ("default.json", "martians.json")}
SEEDS = [1, 2, 3]
SCRIPT_NAME = "<script>alert(1)</script>"
HTML_LINE = '<img src=x onerror="alert(2)"><b>stderr in bold</b>'


def make_contest(path, listener_port):
    write_contest(path, MAPS, {"bot": os.path.join(EXAMPLE, "submissions", "bot"),
                               "python": os.path.join(EXAMPLE, "submissions", "starter"),
                               "broken": os.path.join(EXAMPLE, "submissions", "broken"),
                               "hostile": os.path.join(FIXTURES, "hostile")},
                  seeds="1..3", jobs=3)
    python = path / "submissions" / "python"
    (python / "banner.txt").write_text(HTML_LINE + "\n")
    (python / "velsork.toml").write_text(
        f"name = '{SCRIPT_NAME}'\n"
        "run = \"sh -c 'cat banner.txt >&2; exec python3 controller.py --port {port}'\"\n")
    (path / "submissions" / "hostile" / "targets.txt").write_text("\n".join([
        f"read {path / 'submissions' / 'bot' / 'velsork.toml'}",
        f"read {path / 'maps' / 'default.json'}",
        f"read {path / 'contest.sqlite'}",
        f"read {SOURCE}",
        f"write {path / 'escape.txt'}",
        f"write /tmp/{path.parent.name}-escape",  # its own /tmp: allowed, and not the host's
        f"connect {listener_port}",
    ]) + "\n")
    return path


@pytest.fixture(scope="module")
def listener():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


@pytest.fixture(scope="module")
def played(tmp_path_factory, listener):
    path = make_contest(tmp_path_factory.mktemp("contest") / "c", listener)
    r = contest("run", str(path))
    assert r.returncode == 1, r.stderr  # the broken build and the hostile games
    return path, r


def test_check_names_the_faulty_submission(tmp_path, listener):
    path = make_contest(tmp_path / "c", listener)
    r = contest("check", str(path))
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert r.stdout == "velsork-contest: Test contest: 4 submissions, 2 maps, 3 seeds, lockstep: no fault\n"
    (path / "submissions" / "python" / "velsork.toml").write_text('run = "python3 controller.py"\n')
    r = contest("check", str(path))
    assert r.returncode == 1
    assert r.stdout == ("velsork-contest: submission python: `run` has no {port}: the game's port is given "
                        "there (e.g. --port {port})\n")
    r = contest("run", str(path))
    assert r.returncode == 2 and "submission python" in r.stderr
    assert not (path / "contest.sqlite").exists()


def test_run_fills_the_database(played):
    path, _ = played
    got = rows(path / "contest.sqlite")
    by_folder = {}
    for folder, _, m, seed, status, runs in got:
        by_folder.setdefault(folder, []).append((m, seed, status, len(runs)))
    expected_games = [(m, s) for m in sorted(MAPS) for s in SEEDS]
    assert sorted(by_folder) == ["bot", "hostile", "python"]  # the broken one has no game
    runs_of = {"default.json": 5, "martians.json": 4}
    for folder in ("bot", "python"):
        assert [(m, s, st, n) for m, s, st, n in by_folder[folder]] == \
            [(m, s, "ok", runs_of[m]) for m, s in expected_games], folder
    assert [st for _, _, st, _ in by_folder["hostile"]] == ["failed"] * 6
    conn = sqlite3.connect(path / "contest.sqlite")
    builds = dict(conn.execute("SELECT folder, build_status FROM submissions"))
    assert builds == {"bot": "nothing to build", "python": "nothing to build", "broken": "failed",
                      "hostile": "nothing to build"}
    log = conn.execute("SELECT build_log FROM submissions WHERE folder = 'broken'").fetchone()[0]
    assert "error: expected ';' before 'return'" in log.replace("\u2018", "'").replace("\u2019", "'")
    assert log.endswith("build exited with status 1\n")
    # Every game that was played has its recording; the bot's its debug drawing too.
    for rec, folder in conn.execute("SELECT g.recording, s.folder FROM games g JOIN submissions s "
                                    "ON s.id = g.submission_id WHERE g.status = 'ok'"):
        text = (path / rec).read_text()
        assert text.startswith("velsork-recording 1\n") and text.rstrip().endswith("end"), rec
        assert (path / rec).with_name("debug.jsonl").exists() == (folder == "bot")


def test_hostile_is_contained(played):
    path, run = played
    conn = sqlite3.connect(path / "contest.sqlite")
    failures = conn.execute("SELECT g.failure, g.output FROM games g JOIN submissions s ON s.id = g.submission_id "
                            "WHERE s.folder = 'hostile'").fetchall()
    assert len(failures) == 6
    for failure, output in failures:
        # Ended by its control group (killed), or refused by its rlimit.
        assert failure.startswith("memory limit 1024 MiB: controller "), failure
        assert not re.search(r"^(READ|WROTE|CONNECTED|TRACED|ALLOCATED) (?!/tmp/)", output, re.M), output
        assert output.count("refused ") == 11, output
        assert f"WROTE /tmp/{path.parent.name}-escape\n" in output
    assert not (path / "escape.txt").exists()
    assert not os.path.exists(f"/tmp/{path.parent.name}-escape")
    assert sandbox_processes(run.pid) == []
    # The honest games around it went as they go alone.
    statuses = conn.execute("SELECT COUNT(*) FROM games WHERE status = 'ok'").fetchone()[0]
    assert statuses == 12


def test_a_killed_run_resumes_with_the_same_rows(played, tmp_path, listener):
    whole, _ = played
    path = make_contest(tmp_path / "c", listener)
    run = start("run", str(path))
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                if len(rows(path / "contest.sqlite")) >= 4:
                    break
            except sqlite3.OperationalError:  # not made yet
                pass
            time.sleep(0.05)
        run.send_signal(signal.SIGKILL)
    finally:
        run.wait(30)
    cut = rows(path / "contest.sqlite")
    assert 4 <= len(cut) < 18
    assert sandbox_processes(run.pid) == []  # a killed runner's games die with it
    r = contest("run", str(path))
    assert r.returncode == 1, r.stderr
    again = rows(path / "contest.sqlite")
    assert len(again) == len(set((f, h, m, s) for f, h, m, s, _, _ in again)) == 18
    assert set(cut) <= set(again)
    # The same games as a run that was never killed (the hostile folder's
    # hash differs: its targets name this contest's paths).
    assert [r[:1] + r[2:] for r in again] == [r[:1] + r[2:] for r in rows(whole / "contest.sqlite")]


def test_a_changed_submission_replays_only_its_games(played, tmp_path):
    whole, _ = played
    path = tmp_path / "c"
    shutil.copytree(whole, path)
    before = rows(path / "contest.sqlite")
    controller = path / "submissions" / "python" / "controller.py"
    controller.write_text(controller.read_text() + "\n# tuned\n")
    r = contest("run", str(path))
    assert r.returncode == 1, r.stderr
    after = rows(path / "contest.sqlite")
    new = [x for x in after if x not in before]
    assert [(f, m, s) for f, _, m, s, _, _ in new] == [("python", m, s) for m in sorted(MAPS) for s in SEEDS]
    assert set(before) <= set(after)  # the old version and its games stay
    conn = sqlite3.connect(path / "contest.sqlite")
    assert conn.execute("SELECT COUNT(*) FROM submissions WHERE folder = 'python'").fetchone()[0] == 2
    r = contest("run", str(path))
    assert (r.returncode, rows(path / "contest.sqlite")) == (1, after)  # nothing more to play


def expected_order(db_path, worst):
    """The current versions that played, ordered by their mean score per run,
    a failed game's runs each at its map's worst case: from the rows alone."""
    conn = sqlite3.connect(db_path)
    scores = {}
    for name, status, m, score in conn.execute(
            "SELECT s.name, g.status, g.map, r.score FROM current c JOIN submissions s ON s.id = c.submission_id "
            "JOIN games g ON g.submission_id = s.id JOIN runs r ON r.game_id = g.id"):
        scores.setdefault(name, []).append(worst[m] if status == "failed" else score)
    return sorted(scores, key=lambda n: sum(scores[n]) / len(scores[n]))


@pytest.fixture(scope="module")
def site(played, tmp_path_factory):
    path, _ = played
    out = tmp_path_factory.mktemp("site") / "site"
    r = contest("publish", str(path), "--out", str(out))
    assert r.returncode == 0, r.stderr
    return out


def links(page):
    return re.findall(r'(?:href|src)="([^"]+)"', page.read_text())


def test_publish_leaderboard_follows_the_database(played, site):
    import json
    path, _ = played
    worst = {m: 1000 + 2 * json.load(open(p))["timeLimit"] for m, p in MAPS.items()}
    order = expected_order(path / "contest.sqlite", worst)
    index = (site / "index.html").read_text()
    board = index.split('id="leaderboard"')[1].split("</table>")[0]
    shown = [re.sub(r"<[^>]+>", "", cell) for cell in
             re.findall(r'<td class="l"><a href="[^"]+">(.*?)</a>', board)]
    import html
    assert [html.unescape(s) for s in shown] == order + ["Broken build"]
    assert "did not build" in board


def test_publish_links_resolve(site):
    pages = list(site.rglob("*.html"))
    assert len(pages) == 1 + 4 + 12  # index, one per submission, a replay per played game with a recording
    for page in [site / "index.html", *site.glob("submissions/*.html")]:
        for link in links(page):
            assert not re.match(r"^[a-z]+:", link) and not link.startswith("/"), (page, link)
            target = (page.parent / urllib.parse.unquote(link)).resolve()
            assert target.is_file(), (page, link)


def test_publish_in_chromium(site, browser):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    checked = 0
    for page in [site / "index.html", *sorted(site.glob("submissions/*.html"))]:
        browser.get(page.resolve().as_uri())
        with pytest.raises(NoAlertPresentException):
            browser.switch_to.alert
        text = browser.find_element(By.TAG_NAME, "body").text
        assert browser.find_elements(By.TAG_NAME, "b") == []
        if "python" in page.name or page.name == "index.html":
            assert SCRIPT_NAME in text, page
            checked += 1
        if "python" in page.name:
            assert HTML_LINE in text
        if "broken" in page.name:
            assert "error: expected" in text
    assert checked == 2
    # Every replay link of a submission page opens its replay.
    browser.get((site / "submissions" / "bot.html").resolve().as_uri())
    replays = [a.get_attribute("href") for a in browser.find_elements(By.LINK_TEXT, "replay")]
    assert len(replays) == 6
    for url in replays[:2]:
        browser.get(url)
        wait_for_hook(browser)
        assert browser.execute_script("return window.velsorkReplay.ready") is True
