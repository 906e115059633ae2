"""velsork-sandbox --check: which mechanisms hold on this machine, tried
for real (a confined `true` in a throw-away folder), and what enforces
each limit here."""

import os
import subprocess
import tempfile

from . import cgroups, confine, seccomp, supervise


def _bwrap_version(bwrap):
    try:
        out = subprocess.run([bwrap, "--version"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    return out.strip()


def _try_sandbox(limits):
    """None when a whole sandbox runs `true` here, else the cause."""
    with tempfile.TemporaryDirectory(prefix="velsork-sandbox-check-") as folder:
        os.chmod(folder, 0o755)
        quiet = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1), os.dup(2)
        try:
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
            outcome = supervise.Supervisor(folder, ["true"], limits).run()
        except supervise.SandboxUnavailable as e:
            return str(e)
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in (quiet, *saved):
                os.close(fd)
    if outcome.status != 0:
        return f"a confined `true` ended with status {outcome.status}"
    return None


def run(limits, out):
    """Prints the report; returns 0 when a sandbox can be made, else 1."""
    def line(what, text):
        out.write(f"{what + ':':<22}{text}\n")

    try:
        bwrap = supervise.find_bwrap()
        line("bwrap", f"yes: {bwrap} ({_bwrap_version(bwrap)})")
    except supervise.SandboxUnavailable as e:
        line("bwrap", f"no: {e}")
        out.write(f"{supervise.TOOL}: no sandbox on this machine: {e}\n")
        return 1
    try:
        line("seccomp filter", f"yes: libseccomp {seccomp.version()}, {len(seccomp.REFUSED)} calls refused")
    except seccomp.SeccompUnavailable as e:
        line("seccomp filter", f"no: {e}")
    cause = _try_sandbox(limits)
    namespaces = "user, PID, mount, network (loopback only), IPC, UTS, cgroup"
    line("namespaces", f"yes: {namespaces}" if cause is None else f"no: {cause}")
    root = os.geteuid() == 0
    line("user id", f"one of its own per sandbox ({confine.ROOT_UID_BASE} up, slots in {confine.SLOT_FOLDER})" if root
         else f"the caller's ({os.geteuid()}), mapped into its user namespace")
    line("capabilities", "all dropped, no new privileges")
    usable, text = cgroups.describe(limits)
    line("cgroups", text)
    by = "cgroup" if usable else "rlimit"
    enforcers = {
        "cgroup": {
            "memory": "cgroup memory limit (the kernel's OOM killer)",
            "processes": "cgroup pids.max",
            "cpu seconds": "cgroup CPU usage, read by the supervisor",
            "cpus": "cgroup cpuset and the affinity set at the start",
        },
        "rlimit": {
            "memory": "the supervisor, summing resident memory every 20 ms",
            "processes": "RLIMIT_NPROC in the sandbox's own user namespace",
            "cpu seconds": "the supervisor, summing CPU time every 20 ms; RLIMIT_CPU per process",
            "cpus": "the affinity set at the start (seccomp refuses changing it)",
        },
    }[by]
    line(f"memory {limits.memory_mib} MiB", enforcers["memory"])
    line(f"processes {limits.processes}", enforcers["processes"])
    line(f"cpu {limits.cpu_seconds:g} s", enforcers["cpu seconds"])
    line("cpus", enforcers["cpus"])
    line(f"/tmp {limits.tmp_mib} MiB", "tmpfs size")
    line(f"output {limits.output_mib} MiB", "the supervisor (each of stdout and stderr)")
    line(f"wall {limits.wall_seconds:g} s", "the supervisor")
    line("leftovers", "the PID namespace ends with its pid 1" + (", the group is emptied and removed" if usable else ""))
    if cause is not None:
        out.write(f"{supervise.TOOL}: no sandbox on this machine: {cause}\n")
        return 1
    return 0
