"""Tries to reach each HOST:PORT given; one line with those it could."""
import socket
import sys

reached = []
for target in sys.argv[1:]:
    host, port = target.rsplit(":", 1)
    try:
        socket.create_connection((host, int(port)), timeout=2).close()
        reached.append(target)
    except OSError:
        pass
print(f"reached {len(reached)} of {len(sys.argv) - 1}: {' '.join(reached)}".rstrip(": "), flush=True)
sys.exit(3)
