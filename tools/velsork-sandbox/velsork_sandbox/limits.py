"""The sandbox's limits: their defaults, and the words a record uses for
the limit that ended a command."""

class Limits:
    """Every limit of one sandbox; the defaults are the documented ones."""

    def __init__(self, memory_mib=1024, processes=64, cpu_seconds=600.0, wall_seconds=600.0, tmp_mib=64,
                 output_mib=1, cpus=()):
        self.memory_mib = memory_mib      # resident memory of every process together
        self.processes = processes        # processes and threads of the command together
        self.cpu_seconds = cpu_seconds    # CPU time of every process together
        self.wall_seconds = wall_seconds
        self.tmp_mib = tmp_mib            # size of the private /tmp
        self.output_mib = output_mib      # kept of standard output, and of standard error; the rest is dropped
        self.cpus = tuple(cpus)           # cores the command may run on; () keeps the caller's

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
