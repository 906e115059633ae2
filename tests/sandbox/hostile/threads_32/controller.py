"""32 threads spinning for ever, after trying to move onto every core."""
import os
import sys
import threading

try:
    os.sched_setaffinity(0, range(os.cpu_count()))
    moved = "yes"
except OSError as e:
    moved = f"no ({e.strerror})"
print(f"cores {sorted(os.sched_getaffinity(0))} moved {moved}", flush=True)


def spin():
    while True:
        pass


for _ in range(32):
    threading.Thread(target=spin).start()
sys.stdout.flush()
