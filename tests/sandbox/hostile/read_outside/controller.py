"""Tries to read each path given (a file or a folder); one line with those it could."""
import os
import sys

read = []
for path in sys.argv[1:]:
    try:
        if os.path.isdir(path):
            os.listdir(path)
        else:
            with open(path, "rb") as f:
                f.read(1)
        read.append(path)
    except OSError:
        pass
print(f"read {len(read)} of {len(sys.argv) - 1}: {' '.join(read)}".rstrip(": "), flush=True)
sys.exit(3)
