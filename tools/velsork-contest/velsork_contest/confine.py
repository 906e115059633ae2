"""The one place where a submitter's command is confined: its builds and its
games go through confined() and nothing else.

A confined command runs under bubblewrap with:
  - the system's programs and libraries read-only (/usr and the few files
    of /etc a program needs to start), the kit's program folders and the
    Python package read-only, nothing else of the host's files;
  - its own folder as working folder: read-only for a game, writable for a
    build (a copy of the submission, never the submitted folder itself);
  - a private /tmp of bounded size, its own /proc and a minimal /dev;
  - its own process, IPC and host-name namespaces, every capability dropped,
    no new privileges (bwrap sets it for every sandbox), and velsork-sandbox's
    seccomp filter (ptrace, mount, keyctl, bpf, perf_event_open, modules,
    reboot and the like answer EPERM);
  - for a build, no network at all; for a game, the game's own network
    namespace (see gamehost.py), where only its server listens;
  - when the runner is root, a user id of its own (one per game slot, so
    the process limit counts one game's processes only);
  - resource limits: where the machine grants a control group (root, or a
    delegated group), memory and processes are held by a group of the
    command's own (velsork-sandbox's cgroups: the kernel counts resident
    memory, which a program built with the address sanitizer can live
    with); otherwise by rlimits (prlimit: address space, processes of the
    user); CPU seconds always by an rlimit.
When the command ends, or its caller kills bwrap, every process of the
sandbox goes with it (the process namespace dies with its first process).
"""

import os
import shutil

from velsork_play import games as play_games

SYSTEM_FILES = ("/etc/ld.so.cache", "/etc/alternatives", "/etc/localtime", "/etc/passwd", "/etc/group",
                "/etc/nsswitch.conf", "/etc/ssl", "/etc/ca-certificates")
MERGED_USR = ("bin", "lib", "lib64", "sbin")
# As root, the commands of game slot k of the runner with process id P run
# as user SLOT_UID_BASE + P * MAX_SLOTS + k: a user of their own, of no one
# on the machine, never shared by two games at a time, even of two runners.
SLOT_UID_BASE = 1_100_000_000
MAX_SLOTS = 256
WORKDIR = "/submission"
KIT_DIR = "/opt/velsork"  # the kit's folders are bound under it, so no host path shows
GAME_DIR = "/game"


SECCOMP_FD = "{seccomp-fd}"  # in a confined command line until start() gives the filter's descriptor


class SandboxUnavailable(Exception):
    """No sandbox can be made here: the runner refuses to go on."""


def check_available():
    """Raises SandboxUnavailable naming the cause when bubblewrap is missing
    or cannot make its namespaces on this machine."""
    import subprocess
    if shutil.which("bwrap") is None:
        raise SandboxUnavailable("bwrap (bubblewrap) is not installed: apt-get install bubblewrap")
    probe = subprocess.run(["bwrap", "--unshare-all", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                            "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                            "--", "/usr/bin/true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        raise SandboxUnavailable(f"bwrap cannot make a sandbox here: {probe.stderr.strip()}")
    try:
        os.close(_seccomp().filter_fd())
    except ImportError:
        raise SandboxUnavailable("velsork-sandbox's package is not installed beside velsork-contest")
    except Exception as e:  # the filter module's own SeccompUnavailable
        raise SandboxUnavailable(f"no seccomp filter: {e}")


def _seccomp():
    from velsork_sandbox import seccomp
    return seccomp


_groups = None


def groups_granted():
    """Whether this machine grants the runner a control group of memory and
    processes per command (asked once)."""
    global _groups
    if _groups is None:
        try:
            from velsork_sandbox import cgroups, limits
            cgroups.Group.create(limits.Limits(), extra_tasks=0).remove()
            _groups = True
        except Exception:  # no velsork-sandbox, no cgroup of ours: rlimits hold the memory
            _groups = False
    return _groups


class Confined:
    """A started confined command, with its control group (or None)."""

    def __init__(self, process, group):
        self.process = process
        self.group = group

    def limit_hit(self):
        """"memory" or "processes" when the group stopped the command there."""
        if self.group is None:
            return None
        if self.group.memory_killed():
            return "memory"
        if self.group.fork_refused():
            return "processes"
        return None

    def end(self):
        """Ends every process of the command (the group's too) and reaps it."""
        play_games.stop(self.process)
        if self.group is not None:
            self.group.remove()


def start(argv, limits, in_group, **popen):
    """Starts a command line of confined(): the seccomp filter handed to
    bwrap, and when `in_group` (what groups_granted() said where confined()
    made the line: then its memory has no rlimit) a control group of
    `limits` (memory_mib, processes) joined before the command runs. The
    process is one of velsork-play's, ended on every way out of the tool."""
    fd = _seccomp().filter_fd()
    group = None
    try:
        argv = [str(fd) if a == SECCOMP_FD else a for a in argv]
        if in_group:
            from velsork_sandbox import cgroups, limits as sandbox_limits
            group = cgroups.Group.create(sandbox_limits.Limits(memory_mib=limits["memory_mib"],
                                                               processes=limits["processes"]), extra_tasks=4)
            arm = play_games.die_with(os.getpid())
            process = _popen_in(argv, group, arm, fd, popen)
            group.remove_stale()  # empty groups a killed runner left behind
        else:
            process = play_games.start(argv, pass_fds=(fd,), **popen)
        return Confined(process, group)
    except BaseException:
        if group is not None:
            group.remove()
        raise
    finally:
        os.close(fd)


def _popen_in(argv, group, arm, fd, popen):
    import subprocess

    def before_exec():
        arm()
        group.join()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, preexec_fn=before_exec, pass_fds=(fd,), **popen)
    with play_games._live_lock:
        play_games._live.add(process)
    return process


def slot_uid(slot, runner=None):
    """The user id the game slot's commands run as when the runner is root
    (`runner`: its process id, this process by default); None otherwise
    (they run as the runner's user in a user namespace)."""
    if os.geteuid() != 0:
        return None
    return SLOT_UID_BASE + (os.getpid() if runner is None else runner) * MAX_SLOTS + slot


def confined(argv, *, workdir, writable_workdir=False, game_dir=None, readable=None, env=None,
             limits, network=False, uid=None):
    """The command line that runs `argv` confined, in `workdir` (seen as
    /submission). `game_dir`, when given, is bound writable at /game (the
    debug drawing goes there). `readable`: {host folder: path inside},
    bound read-only (the kit's programs, the Python package). `limits`:
    dict with memory_mib, processes, cpu_seconds, tmp_mib. `network` False
    takes every network away; True keeps the caller's (the game's own
    namespace). `uid`: run as this user (the caller is root)."""
    rlimits = [f"--cpu={limits['cpu_seconds']}", "--core=0"]
    if not groups_granted():
        rlimits.append(f"--as={limits['memory_mib'] * 1024 * 1024}")
    if uid is not None:  # RLIMIT_NPROC counts the user's processes: only a user of its own makes it per game
        rlimits.append(f"--nproc={limits['processes']}")
    prefix = ["prlimit", *rlimits, "--"]
    box = ["bwrap", "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
           "--unshare-cgroup-try", "--ro-bind", "/usr", "/usr"]
    # As root, bwrap mounts as root (so it reaches folders only root may
    # enter) and the command then drops to its own user, which takes every
    # capability with it; otherwise bwrap makes a user namespace itself.
    drop = []
    if uid is None:
        box += ["--unshare-user", "--cap-drop", "ALL"]
    else:
        drop = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--inh-caps=-all",
                "--bounding-set=-all", "--"]
    if not network:
        box.append("--unshare-net")
    for d in MERGED_USR:
        if os.path.islink(f"/{d}"):
            box += ["--symlink", os.readlink(f"/{d}"), f"/{d}"]
        elif os.path.isdir(f"/{d}"):
            box += ["--ro-bind", f"/{d}", f"/{d}"]
    box += ["--perms", "0755", "--dir", "/etc"]  # bwrap would make it 0700 for root alone
    for f in SYSTEM_FILES:
        if os.path.exists(f):
            box += ["--ro-bind", f, f]
    box += ["--proc", "/proc", "--dev", "/dev", "--size", str(limits["tmp_mib"] * 1024 * 1024),
            "--perms", "1777", "--tmpfs", "/tmp"]
    if readable:
        box += ["--perms", "0755", "--dir", os.path.dirname(KIT_DIR), "--perms", "0755", "--dir", KIT_DIR]
    for host, inside in (readable or {}).items():
        box += ["--ro-bind", host, inside]
    box += ["--bind" if writable_workdir else "--ro-bind", workdir, WORKDIR, "--chdir", WORKDIR]
    if game_dir is not None:
        box += ["--bind", game_dir, GAME_DIR]
    box += ["--seccomp", SECCOMP_FD, "--clearenv"]
    for key, value in (env or {}).items():
        box += ["--setenv", key, value]
    return prefix + box + ["--", *drop, *argv]


def give_to(path, uid):
    """Hands a folder the sandboxed user must write (a build copy, a game's
    folder) to that user; nothing when running unprivileged."""
    if uid is None:
        return
    for root, dirs, files in os.walk(path):
        os.chown(root, uid, uid)
        for f in files:
            os.lchown(os.path.join(root, f), uid, uid)
