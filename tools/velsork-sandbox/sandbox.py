#!/usr/bin/python3 -IS
"""velsork-sandbox: runs a command confined to its own folder, without a
network but its own loopback (or a game's), with bounded resources, and
ends every process of it when it ends. See docs/sandbox.md;
`velsork-sandbox --help` lists the options."""

import os
import sys

# The package sits beside the script in the source tree, and in
# share/velsork-sandbox/ of the prefix once installed.
here = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(here, os.pardir, "share", "velsork-sandbox"))
sys.path.insert(0, here)

from velsork_sandbox.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
