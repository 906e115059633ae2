"""The supervisor: starts a command confined (confine.py), keeps the first
bytes of its standard output and error, watches its limits, ends it when
one is passed, and makes sure that nothing of it is left when it is done.

It runs as the caller, outside the sandbox, for the whole life of the
command. It may touch: its control group (cgroups.py), the sandbox's
processes (by their ids, all inside the sandbox's own PID namespace), its
own standard output and error, and the status file it is given."""

import dataclasses
import json
import os
import select
import shutil
import signal
import subprocess
import threading
import time

from . import cgroups, confine, seccomp

POLL = 0.02            # seconds between two looks at the limits
SETUP_TIMEOUT = 10.0   # seconds bwrap may take to make the sandbox
CHUNK = 65536
STATUS_LIMIT = 128 + signal.SIGKILL  # exit status of a command a limit ended
STATUS_NO_SANDBOX = 125
TOOL = "velsork-sandbox"
_PR_SET_PDEATHSIG = 1
_PR_SET_NO_NEW_PRIVS = 38
_CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
_PAGE = os.sysconf("SC_PAGE_SIZE")


class SandboxUnavailable(Exception):
    """No sandbox can be made; the message names the cause."""


@dataclasses.dataclass
class Outcome:
    status: int                 # the command's exit status (128 + N for signal N)
    limit: str = None           # the limit that ended it, in words
    cpu_seconds: float = 0.0
    peak_memory_mib: float = None
    enforcer: str = "cgroup"    # "cgroup" or "rlimit"
    kept: dict = dataclasses.field(default_factory=dict)     # bytes passed on, per stream
    dropped: dict = dataclasses.field(default_factory=dict)  # bytes counted and dropped, per stream


class _Stream:
    """Copies one of the command's streams to ours: the first `keep` bytes,
    once the sandbox is up (until then they are held, so that bwrap's own
    complaint can become the one line naming the cause); the rest is
    counted and dropped."""

    def __init__(self, pipe, out_fd, keep, started):
        self.pipe, self.out_fd, self.keep, self.started = pipe, out_fd, keep, started
        self.held = bytearray()
        self.kept = self.dropped = 0
        self.thread = threading.Thread(target=self._copy, daemon=True)
        self.thread.start()

    def _write(self, data):
        while data:
            try:
                n = os.write(self.out_fd, data)
            except BrokenPipeError:
                return
            data = data[n:]

    def _copy(self):
        fd = self.pipe.fileno()
        while True:
            data = os.read(fd, CHUNK)
            if not data:
                break
            room = self.keep - self.kept - len(self.held)
            take = data[:max(0, room)]
            self.dropped += len(data) - len(take)
            if not self.started.is_set():
                self.held += take
                continue
            if self.held:
                self.kept += len(self.held)
                self._write(bytes(self.held))
                self.held.clear()
            self.kept += len(take)
            self._write(take)
        if self.started.is_set() and self.held:
            self.kept += len(self.held)
            self._write(bytes(self.held))
            self.held.clear()


def _tree(root):
    """Ids of `root` and of every process below it."""
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def _usage(pids):
    """(tasks, resident bytes, CPU seconds) of these processes together;
    the CPU time of reaped children is in their reaper's."""
    tasks = resident = ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/statm") as f:
                resident += int(f.read().split()[1]) * _PAGE
        except (OSError, IndexError, ValueError):
            continue
        ticks += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
        tasks += int(fields[17])
    return tasks, resident, ticks / _CLOCK_TICKS


def _prepare_child(group, cpus):
    """Runs in the child between fork and exec."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if group is not None:
        group.join()
    libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if cpus:
        os.sched_setaffinity(0, cpus)


def _read_info(fd, process):
    """The sandbox's pid 1 as seen from outside, from bwrap's --info-fd;
    None when bwrap ended or closed it without making the sandbox."""
    data = b""
    deadline = time.monotonic() + SETUP_TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
            try:
                return int(json.loads(data)["child-pid"])
            except (ValueError, KeyError):
                continue
        elif process.poll() is not None:
            break
    return None


def find_bwrap():
    path = shutil.which("bwrap")
    if path is None:
        raise SandboxUnavailable("bwrap not found on PATH: install bubblewrap")
    return path


class Supervisor:
    """One confined command, from start to its last process."""

    def __init__(self, directory, command, limits, join_net=None, environment=()):
        self.directory = os.path.realpath(directory)
        self.command = command
        self.limits = limits
        self.join_net = join_net
        self.environment = environment
        self.stop_requested = None  # signal number asking us to end early

    def run(self):
        """Runs the command to its end; returns an Outcome. Raises
        SandboxUnavailable before the command runs when no sandbox can be
        made."""
        bwrap = find_bwrap()
        if not os.path.isdir(self.directory):
            raise SandboxUnavailable(f"--dir {self.directory}: no such folder")
        uid = confine.sandbox_uid()
        if uid is not None and not _reachable_by_others(self.directory):
            raise SandboxUnavailable(f"--dir {self.directory}: the sandbox's user (uid {uid}) cannot read it: "
                                     "the folder and every folder above it need read and search for others "
                                     "(chmod o+rX)")
        try:
            filter_fd = seccomp.filter_fd()
        except seccomp.SeccompUnavailable as e:
            raise SandboxUnavailable(f"no seccomp filter: {e}")
        try:
            group = cgroups.Group.create(self.limits, extra_tasks=2)  # bwrap's two processes
        except cgroups.CgroupUnavailable:
            group = None
        info_r, info_w = os.pipe()
        rlimits = None
        if group is None:
            # Counted in the sandbox's own user namespace: its pid 1 is one of its tasks.
            rlimits = [f"--nproc={self.limits.processes + 1}", f"--cpu={int(self.limits.cpu_seconds + 1)}"]
        argv = confine.bwrap_argv(bwrap, self.directory, self.limits, self.command, filter_fd, info_w,
                                  self.join_net, rlimits, self.environment)
        started = threading.Event()
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, pass_fds=(filter_fd, info_w),
                                       preexec_fn=lambda: _prepare_child(group, self.limits.cpus))
        except OSError as e:
            os.close(info_w)
            if group is not None:
                group.remove()
            raise SandboxUnavailable(f"cannot start bwrap: {e.strerror}")
        finally:
            os.close(filter_fd)
        os.close(info_w)
        keep = self.limits.output_mib * 1024 * 1024
        streams = {"stdout": _Stream(process.stdout, 1, keep, started),
                   "stderr": _Stream(process.stderr, 2, keep, started)}
        pid1 = _read_info(info_r, process)
        os.close(info_r)
        if pid1 is None:
            process.kill()
            process.wait()
            for s in streams.values():
                s.thread.join()
            if group is not None:
                group.remove()
            said = bytes(streams["stderr"].held).decode(errors="replace").strip().splitlines()
            raise SandboxUnavailable(said[-1] if said else f"bwrap ended with status {process.returncode}")
        started.set()
        pid1 = _Pid1(pid1, process.pid)
        outcome = Outcome(status=0, enforcer="cgroup" if group is not None else "rlimit")
        try:
            outcome.limit = self._watch(process, pid1, group, outcome)
            if outcome.limit is not None or self.stop_requested:
                _end(pid1, process, group)
            process.wait()
        finally:
            _end(pid1, process, group)
            pid1.close()
            if group is not None:
                outcome.cpu_seconds = max(outcome.cpu_seconds, group.cpu_seconds())
                outcome.peak_memory_mib = group.peak_memory_mib()
                if outcome.limit is None and group.memory_killed():
                    outcome.limit = self.limits.memory_text()
                group.remove()
        for name, s in streams.items():
            s.thread.join()
            outcome.kept[name], outcome.dropped[name] = s.kept + len(s.held), s.dropped
        rc = process.returncode
        outcome.status = STATUS_LIMIT if outcome.limit else (128 - rc if rc < 0 else rc)
        if outcome.limit is None and outcome.status == 128 + signal.SIGXCPU:
            outcome.limit = self.limits.cpu_text()
        return outcome

    def _watch(self, process, pid1, group, outcome):
        """Waits for the command's end; returns the limit that must end it
        first, or None."""
        limits = self.limits
        deadline = time.monotonic() + limits.wall_seconds
        memory = limits.memory_mib * 1024 * 1024
        peak = 0
        while process.poll() is None:
            if self.stop_requested:
                return None
            if time.monotonic() > deadline:
                return limits.wall_text()
            if group is not None:
                outcome.cpu_seconds = group.cpu_seconds()
                if group.memory_killed():
                    return limits.memory_text()
                if group.fork_refused():
                    return limits.processes_text()
            elif pid1.alive():
                tasks, resident, cpu = _usage(_tree(pid1.pid))
                tasks -= 1  # bwrap's own pid 1
                if pid1.alive():  # else its id may be another process's by now
                    outcome.cpu_seconds = max(outcome.cpu_seconds, cpu)
                    peak = max(peak, resident)
                    outcome.peak_memory_mib = peak / 1048576
                    if resident > memory:
                        return limits.memory_text()
                    if tasks >= limits.processes:
                        return limits.processes_text()
            if outcome.cpu_seconds > limits.cpu_seconds:
                return limits.cpu_text()
            time.sleep(POLL)
        return None


def _reachable_by_others(directory):
    path = directory
    while True:
        try:
            mode = os.stat(path).st_mode
        except OSError:
            return False
        if not mode & 0o001 or (path == directory and not mode & 0o004):
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


class _Pid1:
    """The sandbox's pid 1, held by a pidfd so that a signal never reaches
    another process that got its id after it ended."""

    def __init__(self, pid, parent):
        self.pid = pid
        try:
            self.fd = os.pidfd_open(pid)
        except OSError:
            self.fd = None
        if self.fd is not None and _parent_of(pid) != parent:
            os.close(self.fd)  # it ended already, and the id is another's
            self.fd = None

    def alive(self):
        return self.fd is not None and not select.select([self.fd], [], [], 0)[0]

    def kill(self):
        if self.fd is not None:
            try:
                signal.pidfd_send_signal(self.fd, signal.SIGKILL)
            except OSError:
                pass

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _end(pid1, process, group):
    """Ends every process of the sandbox: its pid 1 first (the kernel then
    kills the rest of its PID namespace), bwrap, and whatever is left in
    its group."""
    pid1.kill()
    if process.poll() is None:
        process.kill()
    if group is not None:
        group.kill_all()
