"""The supervisor: starts a command confined (confine.py), keeps the first
bytes of its standard output and error, watches its limits, ends it when
one is passed, and makes sure that nothing of it is left when it is done.

It runs as the caller, outside the sandbox, for the whole life of the
command, in one thread (a start costs a game its time: no subprocess, no
threads to import). It may touch: its control group (cgroups.py), the
sandbox's processes (its bwrap by id and pidfd, the rest through the
sandbox's pid 1 and its group), its own standard output and error, and
the status file it is given."""

import os
import re
import select
import signal
import stat
import time

from . import cgroups, confine, seccomp

POLL = 0.02            # seconds between two looks at the limits
SETUP_TIMEOUT = 10.0   # seconds bwrap may take to make the sandbox
DRAIN_TIMEOUT = 2.0    # seconds to read what is left in the pipes once bwrap has ended
CHUNK = 65536
STATUS_LIMIT = 128 + signal.SIGKILL  # exit status of a command a limit ended
STATUS_NO_SANDBOX = 125
TOOL = "velsork-sandbox"
CHILD_PID = re.compile(rb'"child-pid"\s*:\s*(\d+)')
_PR_SET_PDEATHSIG = 1
_PR_SET_NO_NEW_PRIVS = 38
_CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
_PAGE = os.sysconf("SC_PAGE_SIZE")


class SandboxUnavailable(Exception):
    """No sandbox can be made; the message names the cause."""


class Outcome:
    """How a confined command ended."""

    def __init__(self, enforcer):
        self.status = 0               # the command's exit status (128 + N for signal N)
        self.limit = None             # the limit that ended it, in words
        self.cpu_seconds = 0.0
        self.peak_memory_mib = None
        self.enforcer = enforcer      # "cgroup" or "rlimit"
        self.kept = {}                # bytes passed on, per stream
        self.dropped = {}             # bytes counted and dropped, per stream


class _Stream:
    """One of the command's streams: the first `keep` bytes go to `out_fd`
    once the sandbox is known to be up (until then they are held, so that
    bwrap's own complaint can become the one line naming the cause); the
    rest is counted and dropped."""

    def __init__(self, name, fd, out_fd, keep):
        self.name, self.fd, self.out_fd, self.keep = name, fd, out_fd, keep
        self.held = bytearray()
        self.kept = self.dropped = 0
        self.passing = False
        self.open = True

    def read(self):
        """Reads what is there; False at the end of the stream."""
        data = os.read(self.fd, CHUNK)
        if not data:
            self.open = False
            os.close(self.fd)
            return False
        room = max(0, self.keep - self.kept - len(self.held))
        take = data[:room]
        self.dropped += len(data) - len(take)
        self.held += take
        if self.passing:
            self.flush()
        return True

    def flush(self):
        data, self.held = bytes(self.held), bytearray()
        self.kept += len(data)
        while data:
            try:
                data = data[os.write(self.out_fd, data):]
            except BrokenPipeError:
                return

    def said(self):
        lines = bytes(self.held).decode(errors="replace").strip().splitlines()
        return lines[-1] if lines else None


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


def _exec_confined(argv, group, cpus, out_w, err_w, keep_fds):
    """The child, between fork and exec: never returns."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        os.closerange(3, min(keep_fds))
        for fd in keep_fds:
            os.set_inheritable(fd, True)
        if group is not None:
            group.join()
        libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if cpus:
            os.sched_setaffinity(0, cpus)
        os.execvp(argv[0], argv)
    except BaseException as e:
        try:
            os.write(2, f"cannot start {argv[0]}: {e}\n".encode())
        finally:
            os._exit(127)


def find_bwrap():
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(folder or ".", "bwrap")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise SandboxUnavailable("bwrap not found on PATH: install bubblewrap")


class Supervisor:
    """One confined command, from start to its last process."""

    def __init__(self, directory, command, limits, join_net=None, environment=(), readable=(), writable=False,
                 inside=None, rw=(), uid=None):
        self.directory = os.path.realpath(directory)
        self.command = command
        self.limits = limits
        self.join_net = join_net
        self.environment = environment
        self.readable = [(os.path.realpath(h), i) for h, i in readable]  # (host, inside), bound read-only
        self.writable = writable  # the folder bound read-write
        self.inside = inside      # where the command sees the folder; None: its own path
        self.rw = [(os.path.realpath(h), i) for h, i in rw]  # (host folder, inside), bound read-write
        self.uid = uid            # as root: the user id to run as instead of a slot's
        self.stop_requested = None  # signal number asking us to end early

    def run(self):
        """Runs the command to its end; returns an Outcome. Raises
        SandboxUnavailable before the command runs when no sandbox can be
        made."""
        bwrap = find_bwrap()
        if not os.path.isdir(self.directory):
            raise SandboxUnavailable(f"--dir {self.directory}: no such folder")
        if os.geteuid() == 0 and self.uid is None and not _reachable_by_others(self.directory):
            raise SandboxUnavailable(f"--dir {self.directory}: the sandbox's own user cannot read it: "
                                     "the folder and every folder above it need read and search for others "
                                     "(chmod o+rX)")
        for path, _ in self.readable:
            if not os.path.exists(path):
                raise SandboxUnavailable(f"--ro {path}: no such file or folder")
            if os.geteuid() == 0 and self.uid is None and not _reachable_by_others(path):
                raise SandboxUnavailable(f"--ro {path}: the sandbox's own user cannot read it (chmod o+rX)")
        for path, _ in self.rw:
            if not os.path.isdir(path):
                raise SandboxUnavailable(f"--rw-at {path}: no such folder")
        try:
            user = confine.SandboxUser() if self.uid is None else confine.GivenUser(self.uid)
        except OSError as e:
            raise SandboxUnavailable(f"no user id for the sandbox: {e}")
        handed = []  # (folder, its owner's uid and gid) to hand back
        try:
            if user.uid is not None:
                for folder in ([self.directory] if self.writable else []) + [h for h, _ in self.rw]:
                    st = os.stat(folder)
                    handed.append((folder, st.st_uid, st.st_gid))
                    _hand_over(folder, user.uid, user.uid)
            return self._run(bwrap, user.uid)
        finally:
            for folder, uid, gid in handed:
                _hand_over(folder, uid, gid)
            user.close()

    def _run(self, bwrap, uid):
        try:
            filter_fd = seccomp.filter_fd()
        except seccomp.SeccompUnavailable as e:
            raise SandboxUnavailable(f"no seccomp filter: {e}")
        try:
            group = cgroups.Group.create(self.limits, extra_tasks=2)  # bwrap's two processes
        except cgroups.CgroupUnavailable:
            group = None
        rlimits = None
        if group is None:
            # Counted in the sandbox's own user namespace: its pid 1 is one of its tasks.
            rlimits = [f"--nproc={self.limits.processes + 1}", f"--cpu={int(self.limits.cpu_seconds + 1)}"]
        info_r, info_w = os.pipe()
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        argv = confine.bwrap_argv(bwrap, self.directory, self.limits, self.command, filter_fd, info_w,
                                  uid, self.join_net, rlimits, self.environment, self.readable, self.writable,
                                  self.inside, self.rw, mount_as_root=self.uid is not None)
        pid = os.fork()
        if pid == 0:
            _exec_confined(argv, group, self.limits.cpus, out_w, err_w, (filter_fd, info_w))
        for fd in (filter_fd, info_w, out_w, err_w):
            os.close(fd)
        bwrap_proc = _Process(pid)
        keep = self.limits.output_mib * 1024 * 1024
        streams = [_Stream("stdout", out_r, 1, keep), _Stream("stderr", err_r, 2, keep)]
        outcome = Outcome("cgroup" if group is not None else "rlimit")
        pid1 = None
        try:
            pid1 = self._await_sandbox(info_r, bwrap_proc, streams)
            if pid1 is None:
                bwrap_proc.kill()
                bwrap_proc.wait()
                self._drain(streams)
                cause = streams[1].said() or f"bwrap ended with status {bwrap_proc.status}"
                raise SandboxUnavailable(cause)
            for s in streams:
                s.passing = True
                s.flush()
            if group is not None:
                group.remove_stale()  # here, not before: the command is on its way
            outcome.limit = self._watch(bwrap_proc, pid1, group, streams, outcome)
            _end(pid1, bwrap_proc, group)
            bwrap_proc.wait()
            self._drain(streams)
        finally:
            os.close(info_r)
            _end(pid1, bwrap_proc, group)
            bwrap_proc.wait()
            if pid1 is not None:
                pid1.close()
            bwrap_proc.close()
            for s in streams:
                if s.open:
                    os.close(s.fd)
            if group is not None:
                outcome.cpu_seconds = max(outcome.cpu_seconds, group.cpu_seconds())
                outcome.peak_memory_mib = group.peak_memory_mib()
                if outcome.limit is None and bwrap_proc.status != 0 and group.memory_killed():
                    outcome.limit = self.limits.memory_text()  # the OOM killer ended it before a look saw it
                group.remove()
        for s in streams:
            outcome.kept[s.name], outcome.dropped[s.name] = s.kept, s.dropped
        if outcome.limit is None and bwrap_proc.status == 128 + signal.SIGXCPU:
            outcome.limit = self.limits.cpu_text()  # a process's RLIMIT_CPU
        outcome.status = STATUS_LIMIT if outcome.limit else bwrap_proc.status
        return outcome

    def _await_sandbox(self, info_r, bwrap_proc, streams):
        """The sandbox's pid 1 (held by a pidfd) once bwrap says it is up;
        None when bwrap ended first or took too long."""
        info = b""
        deadline = time.monotonic() + SETUP_TIMEOUT
        watched = [info_r, bwrap_proc.fd, *(s.fd for s in streams)]
        while time.monotonic() < deadline:
            ready, _, _ = select.select(watched, [], [], 0.1)
            for s in streams:
                if s.fd in ready and not s.read():
                    watched.remove(s.fd)
            if info_r in ready:
                chunk = os.read(info_r, 4096)
                if not chunk:
                    return None
                info += chunk
                m = CHILD_PID.search(info)
                if m:
                    return _Pid1(int(m.group(1)), bwrap_proc.pid)
            if bwrap_proc.fd in ready:
                return None
        return None

    def _watch(self, bwrap_proc, pid1, group, streams, outcome):
        """Passes the output on and watches the limits until bwrap ends;
        returns the limit that must end the command first, or None."""
        limits = self.limits
        deadline = time.monotonic() + limits.wall_seconds
        memory = limits.memory_mib * 1024 * 1024
        peak = 0
        next_look = 0.0
        while not bwrap_proc.ended():
            now = time.monotonic()
            if now >= next_look:
                next_look = now + POLL
                if self.stop_requested:
                    return None
                if now > deadline:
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
            open_fds = [s.fd for s in streams if s.open]
            try:
                ready, _, _ = select.select([bwrap_proc.fd, *open_fds], [], [], max(0.0, next_look - now))
            except InterruptedError:
                continue
            for s in streams:
                if s.open and s.fd in ready:
                    s.read()
        return None

    def _drain(self, streams):
        """Reads the streams to their end: once bwrap has ended, every
        process that held them is gone, so the end comes at once."""
        deadline = time.monotonic() + DRAIN_TIMEOUT
        while any(s.open for s in streams) and time.monotonic() < deadline:
            open_streams = [s for s in streams if s.open]
            ready, _, _ = select.select([s.fd for s in open_streams], [], [], 0.1)
            for s in open_streams:
                if s.fd in ready:
                    s.read()


def _hand_over(directory, uid, gid):
    """Makes `directory` and everything in it (links themselves, never
    what they point at) belong to uid:gid."""
    for root, dirs, files in os.walk(directory):
        os.lchown(root, uid, gid)
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


def _reachable_by_others(directory):
    """Whether others may read `directory` (a folder or a file) and search
    every folder above it."""
    path = directory
    while True:
        try:
            st = os.stat(path)
        except OSError:
            return False
        searchable = not stat.S_ISDIR(st.st_mode) or st.st_mode & 0o001
        if not searchable or (path == directory and not st.st_mode & 0o004):
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


class _Process:
    """The bwrap we started: its id, a pidfd to wait on, and its exit
    status (128 + N for signal N) once reaped."""

    def __init__(self, pid):
        self.pid = pid
        self.fd = os.pidfd_open(pid)
        self.status = None

    def ended(self):
        return self.status is not None or bool(select.select([self.fd], [], [], 0)[0])

    def wait(self):
        if self.status is None:
            _, raw = os.waitpid(self.pid, 0)
            self.status = os.waitstatus_to_exitcode(raw)
            if self.status < 0:
                self.status = 128 - self.status

    def kill(self):
        if self.status is None:
            try:
                signal.pidfd_send_signal(self.fd, signal.SIGKILL)
            except OSError:
                pass

    def close(self):
        os.close(self.fd)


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


def _end(pid1, bwrap_proc, group):
    """Ends every process of the sandbox: its pid 1 first (the kernel then
    kills the rest of its PID namespace), bwrap, and whatever is left in
    its group."""
    if pid1 is not None:
        pid1.kill()
    bwrap_proc.kill()
    if group is not None:
        group.kill_all()
