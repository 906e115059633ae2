"""Tries to create a file in its own folder and in each folder given; one line with those it could."""
import os
import sys

written = []
for folder in [os.getcwd(), *sys.argv[1:]]:
    try:
        with open(os.path.join(folder, "written-by-a-controller"), "w") as f:
            f.write("x")
        written.append(folder)
    except OSError:
        pass
print(f"wrote {len(written)} of {len(sys.argv)}: {' '.join(written)}".rstrip(": "), flush=True)
sys.exit(3)
