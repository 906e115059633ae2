"""The evaluation tool behind velsork-play: plays games of controllers on
maps, keeps every run as a record, compares controllers and reports."""
