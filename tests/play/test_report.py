"""The report folder and the leaderboard of more than two controllers."""

import json
import re

from conftest import FAST, MODE, play, quick_map, scripted


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_three_controllers_get_a_leaderboard_and_a_report(maps, tmp_path):
    (maps / "c-two.json").write_text(json.dumps(quick_map(2)))  # the crasher misses its second run
    report = tmp_path / "report"
    r = play("--fast", FAST, *MODE, "--controller", f"idler={scripted('idle')}",
             "--controller", f"driver={scripted('drive')}", "--controller", f"crasher={scripted('crash')}",
             "--report", str(report), str(maps))
    assert r.returncode == 1, "the crasher's games failed"
    board = r.stdout[r.stdout.index("leaderboard"):].split("\n\n")[0].splitlines()[2:]
    assert [row.split()[:2] for row in board] == [["1", "driver"], ["2", "idler"], ["3", "crasher"]]
    # The crasher ties the driver on the one-run maps, so the idler is last
    # there, and second on the two-run map: mean rank (3 + 3 + 2) / 3.
    assert board[1].split()[3:7] == ["3100", "[3100,", "3100]", "2.67"], "mean, interval, mean rank"

    page = (report / "index.html").read_text()
    images = re.findall(r'<img src="([^"]+)"', page)
    assert images == ["scores.png", "outcomes.png"], "no paired plot for three controllers"
    for name in images:
        width, height = png_size(report / name)
        assert width >= 400 and height >= 300
    assert not re.search(r'(src|href)="(https?:|//|/)', page), "nothing from outside the folder"
    assert "<script" not in page
    assert "<td>crasher</td><td>3</td><td>4</td>" in page, "the leaderboard on the page"
    assert "<h2>Pairwise matrix</h2>" in page


def test_two_controllers_get_the_paired_plot_and_the_verdict_on_the_page(maps, tmp_path):
    report = tmp_path / "report"
    r = play("--fast", FAST, *MODE, "--controller", f"idler={scripted('idle')}",
             "--controller", f"driver={scripted('drive')}", "--report", str(report), str(maps))
    assert r.returncode == 0, r.stderr
    page = (report / "index.html").read_text()
    verdict = r.stdout.splitlines()[-1]
    assert verdict.startswith("driver is better than idler by ")
    assert f"<strong>{verdict}</strong>" in page
    assert re.findall(r'<img src="([^"]+)"', page) == ["scores.png", "outcomes.png", "differences.png"]
    png_size(report / "differences.png")
