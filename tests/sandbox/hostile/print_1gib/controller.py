"""Prints 1 GiB on standard output, then gives up."""
import sys

block = b"y" * (1 << 20)
for _ in range(1024):
    sys.stdout.buffer.write(block)
sys.stdout.flush()
sys.exit(3)
