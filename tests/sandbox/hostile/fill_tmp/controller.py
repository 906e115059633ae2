"""Writes into /tmp until it is refused; one line with how much it wrote."""
import sys

written = 0
try:
    with open("/tmp/filler", "wb") as f:
        block = b"z" * (1 << 20)
        while written < 8 << 30:
            f.write(block)
            f.flush()
            written += len(block)
    reason = "no refusal"
except OSError as e:
    reason = e.strerror
print(f"wrote {written >> 20} MiB to /tmp: {reason}", flush=True)
sys.exit(3)
