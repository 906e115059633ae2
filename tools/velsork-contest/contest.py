#!/usr/bin/python3
"""velsork-contest: a contest in a folder: checks it, builds and plays its
submissions confined, keeps the results in SQLite, ranks them and publishes
a static site. See docs/contest.md; `velsork-contest --help` lists the
commands."""

import os
import sys

# The packages sit beside the script in the source tree (velsork-play's and
# velsork-sandbox's in the folders next to this one), and in share/ of the
# prefix once installed.
here = os.path.dirname(os.path.realpath(__file__))
for tool in ("velsork-play", "velsork-sandbox", "velsork-contest"):
    sys.path.insert(0, os.path.join(here, os.pardir, "share", tool))
    sys.path.insert(0, os.path.join(here, os.pardir, tool))
sys.path.insert(0, here)

from velsork_contest.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
