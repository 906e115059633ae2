"""Takes 8 GiB, 64 MiB at a time, every page written."""
chunks = []
for _ in range(128):
    chunks.append(bytearray(b"\1") * (64 << 20))
print("allocated 8 GiB")
