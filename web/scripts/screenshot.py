#!/usr/bin/python3
"""Takes a screenshot of the replay page in headless Chromium (the picture
in docs/): opens a replay file, puts the cursor on a run and time, and
writes a PNG.

    web/scripts/screenshot.py REPLAY.html OUT.png [--run N] [--t MS] [--zoom F] [--size WxH]

--zoom F magnifies F times the fitted view, centred on the vehicle.
"""

import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import conftest  # noqa: E402  (the tests' browser start-up)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("replay")
    parser.add_argument("out")
    parser.add_argument("--run", type=int, default=1)
    parser.add_argument("--t", type=float, default=0)
    parser.add_argument("--zoom", type=float, default=1)
    parser.add_argument("--size", default="1400x900")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    conftest.WINDOW_SIZE = (width, height)
    with tempfile.TemporaryDirectory(prefix="velsork-chromium-") as profile:
        driver = conftest.start_browser(profile)
        try:
            driver.get(pathlib.Path(args.replay).resolve().as_uri())
            conftest.wait_for_hook(driver)
            conftest.hook(driver, "seek(arguments[0], arguments[1])", args.run, args.t)
            if args.zoom != 1:
                frame = conftest.hook(driver, "currentFrame()")["frame"]
                x0 = conftest.hook(driver, "screenToWorld(0, 0)")[0]
                x1 = conftest.hook(driver, "screenToWorld(1, 0)")[0]
                conftest.hook(driver, "setZoom(arguments[0], arguments[1], arguments[2])",
                              args.zoom / (x1 - x0), frame["x"], frame["y"])
            conftest.drawn(driver)
            driver.save_screenshot(args.out)
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
