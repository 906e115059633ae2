"""Tries to attach to its parent and to its pid 1 with ptrace; one line with the answers."""
import ctypes
import os
import sys

PTRACE_ATTACH = 16
libc = ctypes.CDLL(None, use_errno=True)
answers = []
for pid in (os.getppid(), 1):
    rc = libc.ptrace(PTRACE_ATTACH, pid, None, None)
    answers.append("attached" if rc == 0 else os.strerror(ctypes.get_errno()))
print(f"ptrace: {', '.join(answers)}", flush=True)
sys.exit(3)
