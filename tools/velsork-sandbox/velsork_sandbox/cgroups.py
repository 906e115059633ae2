"""A control group per sandbox, where the machine grants one: cgroup v2 (a
unified hierarchy with the memory and pids controllers enabled for us) or
the v1 hierarchies memory, pids, cpuacct and cpuset. Groups are made
under the caller's own group, so that a container's limits still hold,
in a folder velsork-sandbox/ there, one group per sandbox named by its
supervisor's process id and a random suffix (process ids repeat across
PID namespaces).

Which limits a group enforces: memory (the kernel's OOM killer inside the
group), processes (fork fails beyond pids.max), the cores (cpuset); the
CPU seconds are read from it by the supervisor."""

import os
import signal
import time

ROOT = "/sys/fs/cgroup"
V1_CONTROLLERS = ("memory", "pids", "cpuacct", "cpuset")
V2_CONTROLLERS = ("memory", "pids", "cpu", "cpuset")
FOLDER = "velsork-sandbox"
STALE_AFTER = 60.0  # seconds before an empty group counts as left behind


class CgroupUnavailable(Exception):
    pass


def _own_path(controller):
    """The caller's group in the hierarchy of `controller` ("" for v2)."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, names, path = line.rstrip("\n").split(":", 2)
            if (controller == "" and names == "") or controller in names.split(","):
                return path
    raise CgroupUnavailable(f"no {controller or 'v2'} hierarchy in /proc/self/cgroup")


def _read(path):
    with open(path) as f:
        return f.read().strip()


def _write(path, value):
    with open(path, "w") as f:
        f.write(str(value))


def _keyed(path, key):
    """The value of `key` in a flat keyed file such as memory.events."""
    try:
        for line in _read(path).splitlines():
            k, _, v = line.partition(" ")
            if k == key:
                return int(v)
    except OSError:
        pass
    return 0


def _parent_dirs():
    """{controller: folder for our groups}, v2 first, else v1; raises
    CgroupUnavailable with the reason."""
    unified = os.path.join(ROOT, "cgroup.controllers")
    if os.path.exists(unified) or os.path.exists(os.path.join(ROOT, "unified", "cgroup.controllers")):
        base = ROOT if os.path.exists(unified) else os.path.join(ROOT, "unified")
        own = os.path.join(base, _own_path("").lstrip("/"))
        # Our folder's controllers are those our group hands down to its children.
        handed = os.path.join(own, "cgroup.subtree_control")
        available = _read(handed).split() if os.path.exists(handed) else []
        if {"memory", "pids"} <= set(available):
            return {"v2": os.path.join(own, FOLDER)}
    dirs = {}
    for c in V1_CONTROLLERS:
        mount = os.path.join(ROOT, c)
        if not os.path.isdir(mount):
            raise CgroupUnavailable(f"no cgroup v1 {c} hierarchy and no v2 memory and pids controllers")
        own = os.path.join(mount, _own_path(c).lstrip("/"))
        if not os.path.isdir(own):
            own = mount  # our group is not visible in this mount: its root is ours
        dirs[c] = os.path.join(own, FOLDER)
    return dirs


def _remove_stale(folder):
    """Empty groups of supervisors that were killed before they could remove
    them (their sandboxes died with them). A group still in use is not
    empty, and rmdir leaves it; a group made in the last minute may be one
    whose command has not joined it yet."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        path = os.path.join(folder, name)
        try:
            young = time.time() - os.stat(path).st_mtime < STALE_AFTER
            if not young and not _read(os.path.join(path, "cgroup.procs")):
                os.rmdir(path)
        except OSError:
            pass


def _kill_all(path):
    for _ in range(100):
        try:
            pids = [int(p) for p in _read(os.path.join(path, "cgroup.procs")).split()]
        except OSError:
            return
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.005)


class Group:
    """One sandbox's group in every hierarchy it needs. Make it with
    Group.create(limits); put the command in with join() (from the child,
    before exec); read usage(); end with kill_all() and remove()."""

    def __init__(self, dirs):
        self.dirs = dirs  # {controller or "v2": path of our group}

    @property
    def version(self):
        return "v2" if "v2" in self.dirs else "v1"

    @classmethod
    def create(cls, limits, extra_tasks):
        """`extra_tasks`: the sandbox's own processes that count against
        the process limit (bwrap's) on top of the command's."""
        parents = _parent_dirs()
        dirs = {}
        try:
            for c, parent in parents.items():
                os.makedirs(parent, exist_ok=True)
                if c == "v2":  # our folder holds no process: it may hand its controllers on
                    there = _read(os.path.join(parent, "cgroup.controllers")).split()
                    wanted = [n for n in V2_CONTROLLERS if n in there]
                    _write(os.path.join(parent, "cgroup.subtree_control"), " ".join("+" + n for n in wanted))
                path = os.path.join(parent, f"{os.getpid()}-{os.urandom(4).hex()}")
                os.mkdir(path)
                dirs[c] = path
        except OSError as e:
            Group(dirs).remove()
            raise CgroupUnavailable(f"cannot make a group: {e.strerror}: {e.filename}")
        group = cls(dirs)
        try:
            group._set(limits, extra_tasks)
        except OSError as e:
            group.remove()
            raise CgroupUnavailable(f"cannot set a limit: {e.strerror}: {e.filename}")
        return group

    def _set(self, limits, extra_tasks):
        memory = limits.memory_mib * 1024 * 1024
        pids = limits.processes + extra_tasks
        if self.version == "v2":
            g = self.dirs["v2"]
            _write(os.path.join(g, "memory.max"), memory)
            if os.path.exists(os.path.join(g, "memory.swap.max")):
                _write(os.path.join(g, "memory.swap.max"), 0)
            _write(os.path.join(g, "pids.max"), pids)
            if limits.cpus and os.path.exists(os.path.join(g, "cpuset.cpus")):
                _write(os.path.join(g, "cpuset.cpus"), ",".join(map(str, limits.cpus)))
            return
        m = self.dirs["memory"]
        _write(os.path.join(m, "memory.limit_in_bytes"), memory)
        if os.path.exists(os.path.join(m, "memory.memsw.limit_in_bytes")):
            _write(os.path.join(m, "memory.memsw.limit_in_bytes"), memory)
        _write(os.path.join(self.dirs["pids"], "pids.max"), pids)
        c = self.dirs["cpuset"]
        parent = os.path.dirname(c)
        for name in ("cpuset.mems", "cpuset.cpus"):  # a v1 cpuset starts empty
            if not _read(os.path.join(parent, name)):
                _write(os.path.join(parent, name), _read(os.path.join(os.path.dirname(parent), name)))
        _write(os.path.join(c, "cpuset.mems"), _read(os.path.join(parent, "cpuset.mems")))
        cpus = ",".join(map(str, limits.cpus)) if limits.cpus else _read(os.path.join(parent, "cpuset.cpus"))
        _write(os.path.join(c, "cpuset.cpus"), cpus)

    def remove_stale(self):
        """Removes the empty groups other supervisors left beside ours."""
        for path in self.dirs.values():
            _remove_stale(os.path.dirname(path))

    def join(self):
        """Moves the calling process into the group (every hierarchy)."""
        for path in self.dirs.values():
            _write(os.path.join(path, "cgroup.procs"), os.getpid())

    def cpu_seconds(self):
        if self.version == "v2":
            return _keyed(os.path.join(self.dirs["v2"], "cpu.stat"), "usage_usec") / 1e6
        try:
            return int(_read(os.path.join(self.dirs["cpuacct"], "cpuacct.usage"))) / 1e9
        except OSError:
            return 0.0

    def memory_killed(self):
        """True once the kernel's OOM killer ended a process of the group."""
        if self.version == "v2":
            return _keyed(os.path.join(self.dirs["v2"], "memory.events"), "oom_kill") > 0
        return _keyed(os.path.join(self.dirs["memory"], "memory.oom_control"), "oom_kill") > 0

    def peak_memory_mib(self):
        try:
            if self.version == "v2":
                return int(_read(os.path.join(self.dirs["v2"], "memory.peak"))) / 1048576
            return int(_read(os.path.join(self.dirs["memory"], "memory.max_usage_in_bytes"))) / 1048576
        except OSError:
            return None

    def fork_refused(self):
        """True once a fork or thread was refused at the process limit."""
        path = self.dirs.get("v2") or self.dirs["pids"]
        return _keyed(os.path.join(path, "pids.events"), "max") > 0

    def kill_all(self):
        for path in self.dirs.values():
            _kill_all(path)

    def remove(self):
        self.kill_all()
        for path in self.dirs.values():
            for _ in range(50):
                try:
                    os.rmdir(path)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.01)


def describe(limits):
    """What --check says of cgroups: (usable, text). Makes a group and
    removes it again, so that the answer is what a sandbox would get."""
    try:
        group = Group.create(limits, 0)
    except (CgroupUnavailable, OSError) as e:
        return False, f"no: {e}"
    group.remove()
    kind = "v2" if group.version == "v2" else "v1 (" + ", ".join(group.dirs) + ")"
    return True, f"yes: {kind}"
