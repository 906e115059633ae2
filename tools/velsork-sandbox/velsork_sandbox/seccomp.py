"""The seccomp filter of the sandbox: the system calls a controller never
needs answer EPERM; every other call of the machine's own architecture is
allowed, and a call of another architecture (i386, x32) kills the process.

The filter is compiled by libseccomp (Debian's libseccomp2, through ctypes)
into the BPF program bwrap installs with --seccomp FD just before it runs
the command."""

import ctypes
import errno
import os

# What a controller never needs: debugging or reading another process,
# the mount table, the kernel's key store, BPF programs, performance
# counters, kernel modules, rebooting or replacing the kernel, the system
# clock and swap, new namespaces (bwrap made them already), and re-pinning
# itself to the server's cores.
REFUSED = (
    "ptrace", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_getfd",
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr", "open_by_handle_at", "name_to_handle_at",
    "keyctl", "add_key", "request_key",
    "bpf", "perf_event_open", "userfaultfd",
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    "reboot", "swapon", "swapoff", "acct", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex",
    "iopl", "ioperm", "unshare", "setns", "sched_setaffinity", "quotactl", "lookup_dcookie",
)

LIBRARY = "libseccomp.so.2"  # Debian's libseccomp2, by its soname
_SCMP_ACT_ALLOW = 0x7FFF0000


def _act_errno(code):
    return 0x00050000 | (code & 0xFFFF)


class SeccompUnavailable(Exception):
    pass


def _library():
    try:
        lib = ctypes.CDLL(LIBRARY, use_errno=True)
    except OSError as e:
        raise SeccompUnavailable(f"libseccomp not found ({e}); install libseccomp2")
    lib.seccomp_init.restype = ctypes.c_void_p
    lib.seccomp_init.argtypes = [ctypes.c_uint32]
    lib.seccomp_syscall_resolve_name.restype = ctypes.c_int
    lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    lib.seccomp_rule_add.restype = ctypes.c_int
    lib.seccomp_rule_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint]
    lib.seccomp_export_bpf.restype = ctypes.c_int
    lib.seccomp_export_bpf.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.seccomp_release.argtypes = [ctypes.c_void_p]
    return lib


def version():
    """libseccomp's version as "2.5.4"; raises SeccompUnavailable."""
    lib = _library()

    class Version(ctypes.Structure):
        _fields_ = [("major", ctypes.c_uint), ("minor", ctypes.c_uint), ("micro", ctypes.c_uint)]

    lib.seccomp_version.restype = ctypes.POINTER(Version)
    v = lib.seccomp_version().contents
    return f"{v.major}.{v.minor}.{v.micro}"


def filter_fd():
    """A file descriptor (inheritable, at offset 0) holding the compiled
    filter; raises SeccompUnavailable."""
    lib = _library()
    ctx = lib.seccomp_init(_SCMP_ACT_ALLOW)
    if not ctx:
        raise SeccompUnavailable("seccomp_init failed")
    try:
        for name in REFUSED:
            number = lib.seccomp_syscall_resolve_name(name.encode())
            if number < 0:
                continue  # not a call of this architecture
            rc = lib.seccomp_rule_add(ctx, _act_errno(errno.EPERM), number, 0)
            if rc < 0:
                raise SeccompUnavailable(f"cannot add the rule for {name}: {os.strerror(-rc)}")
        fd = os.memfd_create("velsork-seccomp", 0)
        rc = lib.seccomp_export_bpf(ctx, fd)
        if rc < 0:
            os.close(fd)
            raise SeccompUnavailable(f"cannot compile the filter: {os.strerror(-rc)}")
        os.lseek(fd, 0, os.SEEK_SET)
        os.set_inheritable(fd, True)
        return fd
    finally:
        lib.seccomp_release(ctx)
