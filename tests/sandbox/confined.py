#!/usr/bin/python3
"""Runs a test that plays hostile programs, confined itself, so that a
sandbox that fails cannot take down the machine: in a PID namespace of
its own (the test's command is its pid 1; whatever the test leaves, the
kernel kills with it), under a process rlimit, and as root in a control
group of 4 GiB and 4096 tasks.

    confined.py [--user UID] -- COMMAND...

--user runs COMMAND as that user (from root): the tests of an ordinary
user."""

import os
import secrets
import subprocess
import sys

MEMORY = 4 << 30
TASKS = 4096


def own_group(controller):
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, names, path = line.rstrip("\n").split(":", 2)
            if controller in names.split(","):
                return path
    return None


def make_group():
    """Folders of a new group, per v1 hierarchy (or the v2 one); [] when
    none can be made."""
    made = []
    name = f"velsork-test-{os.getpid()}-{secrets.token_hex(3)}"
    try:
        for controller, files in (("memory", {"memory.limit_in_bytes": MEMORY}), ("pids", {"pids.max": TASKS})):
            base = os.path.join("/sys/fs/cgroup", controller)
            own = own_group(controller)
            parent = os.path.join(base, own.lstrip("/")) if own else base
            if not os.path.isdir(parent):
                parent = base
            path = os.path.join(parent, name)
            os.mkdir(path)
            made.append(path)
            for file, value in files.items():
                with open(os.path.join(path, file), "w") as f:
                    f.write(str(value))
    except (OSError, TypeError):
        for path in made:
            os.rmdir(path)
        return []
    return made


def reachable_by_others(path):
    """Whether every folder from / down to `path` lets others in."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


def main(argv):
    user = None
    if argv[:1] == ["--user"]:
        user, argv = int(argv[1]), argv[2:]
        trees = [os.environ.get(v, "") for v in ("VELSORK_SOURCE_DIR", "VELSORK_BINARY_DIR")]
        closed = [t for t in trees if t and not reachable_by_others(t)]
        if closed:
            print(f"confined.py: user {user} cannot reach {' and '.join(closed)}: the ordinary user's run "
                  "needs the source and build trees in folders others may enter (chmod o+x)", file=sys.stderr)
            return 1
    if argv[:1] == ["--"]:
        argv = argv[1:]
    root = os.geteuid() == 0
    groups = make_group() if root else []
    as_user = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user is not None else []
    namespace = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if not root:
        namespace[1:1] = ["--user", "--map-current-user"]
    command = [*namespace, *as_user, "prlimit", f"--nproc={TASKS}", "--", *argv]

    def join():
        for path in groups:
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
    try:
        return subprocess.run(command, preexec_fn=join).returncode
    finally:
        for path in groups:
            try:
                os.rmdir(path)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
