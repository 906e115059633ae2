"""velsork-sandbox: runs an untrusted program (a controller, its build)
confined by bubblewrap, namespaces, a seccomp filter and resource limits,
and ends every process of it when it is done."""

# The project's version (CMakeLists.txt); the tool tests check that the two agree.
VERSION = "1.0"
