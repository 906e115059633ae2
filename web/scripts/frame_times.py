#!/usr/bin/python3
"""Frame times of the replay page in headless Chromium (a benchmark, not a
test: it prints figures and asserts nothing).

Records a 5-run game of the sample controller on the 5 000-object map
(maps/large.json with a fifth run added) on velsork-fast, with the sample
controller's debug drawing, turns it into a self-contained replay file
with velsork-replay --html, opens that from file:// and plays it at 1x and
at 64x, measuring in the page with performance.now() across
requestAnimationFrame: the interval between frames and the time spent
drawing each one. Prints mean, p95 and max of both, the frame rate, the draw time when
every frame pans (the fixed objects redrawn each time), the same at 1x
and 64x with the follow camera on, at the fitted zoom (the whole map moves
every frame) and at 4x zoom, and the replay file's size.

    web/scripts/frame_times.py [--build DIR] [--seconds S] [--size WxH] [--html FILE] [--keep DIR] [--pair]

--html measures an existing replay file instead of recording one. --pair
records a second game on the same map, the sample controller through
examples/no_brake.py (which drops its brakes), and measures the page with
both games side by side (velsork-replay --html out.html a.vrec b.vrec).
"""

import argparse
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "tests"))

import conftest  # noqa: E402  (the tests' browser start-up)
import replays  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def five_run_map(path):
    doc = json.loads((ROOT / "maps" / "large.json").read_text())
    first = doc["runs"][0]["vehicle"]
    # A fifth run from the mirror image of the first start, with no martians.
    doc["runs"].append({"vehicle": {"x": -first["x"], "y": -first["y"], "dir": first["dir"] + 180},
                        "enemies": []})
    path.write_text(json.dumps(doc))
    return len(doc["runs"])


def wait_for_line(process, text, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if text in line:
            return
        if not line and process.poll() is not None:
            break
    raise RuntimeError(f"no {text!r} from {process.args[0]}")


def record_game(build, workdir, name="game", no_brake=False):
    """Records the sample controller's game (through no_brake.py when
    `no_brake`) as NAME.vrec with its debug drawing NAME.debug.jsonl."""
    map_path = workdir / "large-5-runs.json"
    runs = five_run_map(map_path)
    vrec = workdir / f"{name}.vrec"
    debug = workdir / f"{name}.debug.jsonl"
    server_port, relay_port = free_port(), free_port()
    started = []
    server = subprocess.Popen([str(build / "tools/velsork-fast/velsork-fast"), "--speed", "20",
                               "--port", str(server_port), str(map_path)],
                              stdout=subprocess.PIPE, text=True)
    started.append(server)
    try:
        wait_for_line(server, "waiting for client connection")
        # The recording names the map as given: relative, so the replay shows no scratch path.
        recorder = subprocess.Popen([str(build / "tools/velsork-record/velsork-record"),
                                     "--listen", str(relay_port), "--to", f"127.0.0.1:{server_port}",
                                     "--map", map_path.name, "--out", str(vrec)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    cwd=workdir)
        started.append(recorder)
        wait_for_line(recorder, "waiting for a controller")
        bot = [str(build / "tools/velsork-bot/velsork-bot"), "--quiet", "--debug-out", str(debug), "--port"]
        if no_brake:
            controller = [sys.executable, str(ROOT / "examples" / "no_brake.py"), "--port", str(relay_port),
                          "--"] + bot + ["{relay_port}"]
        else:
            controller = bot + [str(relay_port)]
        subprocess.run(controller, check=True, timeout=300)
        recorder.wait(timeout=30)
        server.wait(timeout=30)
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
                process.wait()
    return map_path, vrec, debug, runs


def export_html(build, map_path, vrec, debug, out):
    """vrec and debug: one each, or lists of two (side by side)."""
    replays.export(out, vrec, map_path=map_path, debug=debug,
                   program=str(build / "tools/velsork-replay/velsork-replay"))


MEASURE = """
const [speed, seconds, follow, zoom, done] = [arguments[0], arguments[1], arguments[2], arguments[3],
                                             arguments[arguments.length - 1]];
const replay = window.velsorkReplay;
replay.pause();
replay.resetZoom();
if (follow) {
  replay.setZoom(replay.camera().scale * zoom, 0, 0);
  replay.setFollow(true);
}
replay.setSpeed(speed);
replay.seek(1, 0);
replay.drawn().then(() => {
  replay.resetFrameTimes();
  replay.play();
  const started = performance.now();
  const finish = () => {
    replay.pause();
    if (follow) replay.setFollow(false);
    replay.resetZoom();
    done({intervals: replay.frameIntervals(), draws: replay.drawTimes(),
          wallMs: performance.now() - started, at: replay.currentFrame()});
  };
  const poll = () => {
    if (!replay.playing() || performance.now() - started > seconds * 1000) finish();
    else setTimeout(poll, 50);
  };
  poll();
});
"""


PAN = """
const done = arguments[arguments.length - 1];
const replay = window.velsorkReplay;
replay.pause();
replay.resetZoom();
replay.seek(1, 0);
const [x0] = replay.screenToWorld(0, 0);
const [x1] = replay.screenToWorld(1, 0);
const scale = 1 / (x1 - x0);
replay.drawn().then(async () => {
  replay.resetFrameTimes();
  for (let i = 0; i < 60; i++) {
    replay.setZoom(scale * 1.5, i, 0);
    await replay.drawn();
  }
  const exact = replay.drawTimes();
  // Dragging: the camera moves every animation frame; the fixed layer is
  // redrawn now and then and moved into place in between.
  replay.resetFrameTimes();
  const stamps = [];
  const frame = (now) => {
    stamps.push(now);
    if (stamps.length > 120) {
      const intervals = stamps.slice(1).map((t, i) => t - stamps[i]);
      done({exact, dragDraws: replay.drawTimes(), dragIntervals: intervals});
      return;
    }
    replay.panBy(3, 1);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
});
"""


def stats(values):
    ordered = sorted(values)
    if not ordered:
        return {"n": 0, "mean": float("nan"), "p95": float("nan"), "max": float("nan")}
    return {"n": len(ordered), "mean": sum(ordered) / len(ordered),
            "p95": ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))], "max": ordered[-1]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--seconds", type=float, default=10.0, help="longest playback per speed")
    parser.add_argument("--size", default="1920x1080", help="browser window, pixels")
    parser.add_argument("--html", help="measure this replay file")
    parser.add_argument("--keep", help="keep the recording and the replay file in this folder")
    parser.add_argument("--pair", action="store_true",
                        help="also record the sample controller without brakes; measure both side by side")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    conftest.WINDOW_SIZE = tuple(int(v) for v in args.size.split("x"))

    with tempfile.TemporaryDirectory(prefix="velsork-bench-") as scratch:
        workdir = pathlib.Path(args.keep or scratch)
        workdir.mkdir(parents=True, exist_ok=True)
        if args.html:
            html = pathlib.Path(args.html).resolve()
            print(f"replay file: {html}")
        else:
            map_path, vrec, debug, runs = record_game(build, workdir)
            html = workdir / "game.html"
            if args.pair:
                _, vrec2, debug2, _ = record_game(build, workdir, "no-brake", no_brake=True)
                html = workdir / "pair.html"
                export_html(build, map_path, [vrec, vrec2], [debug, debug2], html)
                print("side by side: the sample controller and the same through examples/no_brake.py")
            else:
                export_html(build, map_path, vrec, debug, html)
            objects = len(json.loads(map_path.read_text())["craters"]) + \
                len(json.loads(map_path.read_text())["boulders"])
            print(f"game: {runs} runs on a {objects}-object map, recorded on velsork-fast --speed 20")
            print(f"debug side channel: {debug.stat().st_size} bytes")
            print(f"replay file (velsork-replay --html, with the debug drawing): {html.stat().st_size} bytes "
                  f"({html.stat().st_size / 1e6:.2f} MB)")

        with tempfile.TemporaryDirectory(prefix="velsork-chromium-") as profile:
            driver = conftest.start_browser(profile)
            try:
                driver.set_script_timeout(args.seconds + 60)
                loaded = time.monotonic()
                driver.get(html.as_uri())
                conftest.wait_for_hook(driver, timeout=60)
                ready = time.monotonic() - loaded
                width, height = driver.execute_script(
                    "const c = document.getElementById('scene'); return [c.width, c.height];")
                print(f"page ready after {ready:.2f} s, canvas {width} x {height} pixels")
                # A page from before the follow camera measures plain playback only.
                follows = driver.execute_script("return typeof window.velsorkReplay.setFollow === 'function'")
                cases = ((1, False, 1), (64, False, 1)) + (((1, True, 1), (64, True, 1), (1, True, 4), (64, True, 4))
                                                           if follows else ())
                for speed, follow, zoom in cases:
                    result = driver.execute_async_script(MEASURE, speed, args.seconds, follow, zoom)
                    intervals, draws = stats(result["intervals"]), stats(result["draws"])
                    fps = 1000 / intervals["mean"] if intervals["n"] else float("nan")
                    at = result["at"]
                    camera = f", follow camera at {zoom}x zoom" if follow else ""
                    print(f"{speed}x{camera}: {intervals['n']} frames in {result['wallMs'] / 1000:.1f} s, "
                          f"reached run {at['run']} t={at['t']:.0f} ms")
                    print(f"  frame interval ms: mean {intervals['mean']:.2f}  p95 {intervals['p95']:.2f}  "
                          f"max {intervals['max']:.2f}  ->  {fps:.1f} fps")
                    print(f"  draw time ms:      mean {draws['mean']:.2f}  p95 {draws['p95']:.2f}  "
                          f"max {draws['max']:.2f}")
                pan = driver.execute_async_script(PAN)
                for label, values in (("zoom/pan, fixed layer redrawn", pan["exact"]),
                                      ("dragging, draw time", pan["dragDraws"]),
                                      ("dragging, frame interval", pan["dragIntervals"])):
                    figures = stats(values)
                    print(f"{label} ms: mean {figures['mean']:.2f}  p95 {figures['p95']:.2f}  "
                          f"max {figures['max']:.2f}")
            finally:
                driver.quit()


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    main()
