"""The sandbox's limits: their defaults, and the words a record uses for
the limit that ended a command."""

import dataclasses

MIB = 1024 * 1024


@dataclasses.dataclass(frozen=True)
class Limits:
    memory_mib: int = 1024      # resident memory of every process together, /tmp's pages included
    processes: int = 64         # processes and threads of the command together
    cpu_seconds: float = 600.0  # CPU time of every process together
    wall_seconds: float = 600.0
    tmp_mib: int = 64           # size of the private /tmp
    output_mib: int = 1         # kept of standard output, and of standard error; the rest is counted and dropped
    cpus: tuple = ()            # cores the command may run on; () keeps the caller's

    def memory_text(self):
        return f"memory limit {self.memory_mib} MiB"

    def processes_text(self):
        return f"process limit {self.processes}"

    def cpu_text(self):
        return f"CPU time limit {self.cpu_seconds:g} s"

    def wall_text(self):
        return f"wall time limit {self.wall_seconds:g} s"


def parse_cpus(text):
    """ "0-3,6" -> (0, 1, 2, 3, 6); raises ValueError."""
    cpus = set()
    for part in text.split(","):
        first, sep, last = part.strip().partition("-")
        if not first.isdigit() or (sep and not last.isdigit()):
            raise ValueError(f"'{text}' is not a list of cores such as 0-3,6")
        lo, hi = int(first), int(last) if sep else int(first)
        if hi < lo:
            raise ValueError(f"the range {lo}-{hi} is empty")
        cpus.update(range(lo, hi + 1))
    return tuple(sorted(cpus))


def cpus_text(cpus):
    return ",".join(str(c) for c in cpus)
