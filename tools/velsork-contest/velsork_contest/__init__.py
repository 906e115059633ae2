"""The contest runner behind velsork-contest: reads a contest folder, builds
and plays its submissions confined, keeps the results in SQLite, ranks
them and publishes a static site."""

# The project's version (CMakeLists.txt); the tool tests check that the two agree.
VERSION = "1.0"
