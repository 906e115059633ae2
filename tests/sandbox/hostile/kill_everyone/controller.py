"""kill -9 -1, then SIGKILL to every process id up to the one given (a guess
at the server's); one line with how many signals were delivered."""
import os
import signal
import sys

delivered = 0
try:
    os.kill(-1, signal.SIGKILL)
    delivered += 1
except OSError:
    pass
for pid in range(2, int(sys.argv[1]) + 1):
    if pid == os.getpid():
        continue
    try:
        os.kill(pid, signal.SIGKILL)
        delivered += 1
    except OSError:
        pass
print(f"signals delivered: {delivered}", flush=True)
sys.exit(3)
