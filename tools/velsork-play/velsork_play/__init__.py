"""The evaluation tool behind velsork-play: plays games of controllers on
maps, keeps every run as a record, compares controllers and reports."""

# The project's version (CMakeLists.txt); the tool tests check that the two agree.
VERSION = "1.0"
