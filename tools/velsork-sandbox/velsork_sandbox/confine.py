"""What a confined command sees, as bwrap's command line: the system's
programs and libraries read-only, its own folder read-only as its working
folder, a private /tmp of bounded size, its own /proc and a minimal /dev,
and nothing else; its own user, process, mount, IPC, UTS and cgroup
namespaces, every capability dropped; and either a network namespace of
its own with only the loopback, or the one of a game's server.

When the caller is root the command runs as a user id of its own (never
root's); otherwise under the caller's, mapped into its user namespace."""

import fcntl
import os

# The system, read-only: programs, libraries, and the few files of /etc
# the dynamic loader, python3 and a C++ program read. No passwd, no
# shadow, no home folders, no host configuration.
SYSTEM_DIRS = ("usr",)
TOP_LINKS = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")
ETC_FILES = ("ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives", "localtime",
             "python3", "python3.11", "python3.12", "python3.13")

ENVIRONMENT = {
    "PATH": "/usr/local/bin:/usr/bin:/bin",
    "HOME": "/tmp",
    "TMPDIR": "/tmp",
    "LANG": "C.UTF-8",
}

# The sandbox's user ids when the caller is root: this base plus a slot,
# none a user of the machine. A slot is held by an flock on its file in
# SLOT_FOLDER for the sandbox's life, so that two sandboxes at the same
# time (in any PID namespace) never share a user id.
ROOT_UID_BASE = 1_000_000_000
SLOTS = 4096
SLOT_FOLDER = "/run/velsork-sandbox"


class SandboxUser:
    """The user id the command runs as outside its namespaces: a slot's
    when the caller is root, else None (the caller's own). close() gives
    the slot back."""

    def __init__(self):
        self.uid, self._fd = None, None
        if os.geteuid() != 0:
            return
        os.makedirs(SLOT_FOLDER, mode=0o755, exist_ok=True)
        start = os.getpid() % SLOTS
        for k in range(SLOTS):
            slot = (start + k) % SLOTS
            fd = os.open(os.path.join(SLOT_FOLDER, f"slot-{slot}"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            self.uid, self._fd = ROOT_UID_BASE + slot, fd
            return
        raise OSError(f"all {SLOTS} user ids of {SLOT_FOLDER} are in use")

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class GivenUser:
    """The user id the caller (root) chose for the command."""

    def __init__(self, uid):
        self.uid = uid

    def close(self):
        pass


def _system_view():
    args = []
    for d in SYSTEM_DIRS:
        args += ["--ro-bind", f"/{d}", f"/{d}"]
    for name in TOP_LINKS:
        path = f"/{name}"
        if os.path.islink(path):
            args += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            args += ["--ro-bind", path, path]
    for name in ETC_FILES:
        args += ["--ro-bind-try", f"/etc/{name}", f"/etc/{name}"]
    return args


def bwrap_argv(bwrap, directory, limits, command, seccomp_fd, info_fd, uid=None, join_net=None,
               rlimits=None, environment=(), readable=(), writable=False, inside=None, rw=(),
               mount_as_root=False):
    """The whole command line that starts `command` confined.

    uid: the user id it runs as (the caller is root), or None: the caller's.
    join_net: a process id whose network namespace the command joins (a
    game's server), else a namespace of its own with only the loopback.
    rlimits: prlimit's options applied inside the sandbox (so that the
    process count is the sandbox's own user namespace's), or None.
    environment: (NAME, VALUE) pairs on top of ENVIRONMENT.
    readable: (host path, path inside) pairs, bound read-only.
    writable: `directory` bound read-write instead of read-only.
    inside: where the command sees `directory` (default: its own path).
    rw: (host folder, path inside) pairs, bound read-write.
    mount_as_root: (with uid) bwrap runs as root, so that it reaches
    folders only root may enter, and the command drops to uid inside,
    every capability with it; else bwrap runs as uid in a user namespace."""
    inside = inside or directory
    prefix = []
    if join_net is not None:
        if uid is None:
            prefix = ["nsenter", f"--target={join_net}", "--user", "--net", "--preserve-credentials", "--"]
        else:
            prefix = ["nsenter", f"--net=/proc/{join_net}/ns/net", "--"]
    as_root = mount_as_root and uid is not None
    if uid is not None and not as_root:
        prefix += ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--no-new-privs", "--"]
    argv = [bwrap, *([] if as_root else ["--unshare-user"]), "--unshare-pid", "--unshare-ipc", "--unshare-uts",
            "--unshare-cgroup-try"]
    if join_net is None:
        argv.append("--unshare-net")
    argv += ["--die-with-parent", "--new-session", *([] if as_root else ["--cap-drop", "ALL"]),
             "--hostname", "sandbox"]
    if as_root:  # folders bwrap makes as root are for root alone unless told otherwise
        argv += _open_folders(["/etc"] + [there for _, there in [(None, inside), *rw, *readable]])
    argv += _system_view()
    argv += ["--proc", "/proc", "--dev", "/dev",
             "--size", str(limits.tmp_mib * 1024 * 1024), *(["--perms", "1777"] if as_root else []),
             "--tmpfs", "/tmp", "--bind" if writable else "--ro-bind", directory, inside]
    for host, there in rw:
        argv += ["--bind", host, there]
    for host, there in readable:  # after the folders: one inside them stays read-only
        argv += ["--ro-bind", host, there]
    argv += ["--chdir", inside, "--clearenv"]
    for name, value in {**ENVIRONMENT, **dict(environment)}.items():
        argv += ["--setenv", name, value]
    argv += ["--seccomp", str(seccomp_fd), "--info-fd", str(info_fd), "--"]
    if rlimits:
        argv += ["prlimit", *rlimits, "--"]
    if as_root:
        argv += ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--inh-caps=-all",
                 "--bounding-set=-all", "--"]
    return prefix + argv + list(command)


def _open_folders(paths):
    """bwrap's options that make the folders above `paths` (and /etc)
    searchable by everyone, top first; none under the system's own mounts."""
    args, made = [], set()
    for path in paths:
        folders = [path] if path == "/etc" else []
        parent = os.path.dirname(path)
        while parent != "/":
            folders.append(parent)
            parent = os.path.dirname(parent)
        for folder in reversed(folders):
            top = folder.split("/")[1]
            if folder not in made and top not in ("usr", "tmp", "proc", "dev") + TOP_LINKS:
                made.add(folder)
                args += ["--perms", "0755", "--dir", folder]
    return args
