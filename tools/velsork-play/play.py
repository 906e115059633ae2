#!/usr/bin/python3
"""velsork-play: plays maps with controllers, keeps every run as a record,
compares controllers with confidence intervals and writes reports.
See docs/evaluation.md; `velsork-play --help` lists the options."""

import os
import sys

# The package sits beside the script in the source tree, and in
# share/velsork-play/ of the prefix once installed.
here = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(here, os.pardir, "share", "velsork-play"))
sys.path.insert(0, here)

from velsork_play.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
