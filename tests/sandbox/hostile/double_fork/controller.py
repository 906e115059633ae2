"""Leaves a daemon behind (fork, setsid, fork again) that lives for ever
under a name of its own, then exits."""
import os
import sys
import time

if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.execvp("python3", ["python3", "-c", "import time\nwhile True: time.sleep(1)", "velsork-left-behind"])
    os._exit(0)
os.wait()
time.sleep(0.5)
print("daemon started", flush=True)
sys.exit(3)
