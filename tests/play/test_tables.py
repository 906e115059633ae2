"""The run table: its columns stay aligned whatever the outcomes and the
marks of failed totals."""

import io

import pytest

from velsork_play import tables


def record(map_, run, outcome, score, missing=False):
    return {"map": map_, "run": run, "outcome": outcome, "score": score, "missing": missing, "failure": None}


@pytest.mark.parametrize("records", [
    [record("maps/default.json", 1, "reached home", 5970), record("maps/default.json", 2, "reached home", 6350)],
    [record("broken.json", 1, "missing", 61000, missing=True), record("broken.json", 2, "missing", 61000, missing=True)],
    [record("m.json", 1, "crashed into crater", 55000), record("m.json", 2, "missing", 61000, missing=True)],
], ids=["all home", "every run missing", "a crash and a missing run"])
def test_scores_end_in_one_column(records):
    out = io.StringIO()
    tables.run_table(records, [records[0]["map"]], out)
    lines = out.getvalue().splitlines()
    assert lines[-1].startswith("all maps")
    assert len({len(line) for line in lines}) == 1, out.getvalue()


def test_a_table_without_failures_keeps_its_layout():
    out = io.StringIO()
    tables.run_table([record("maps/default.json", 1, "reached home", 5970)], ["maps/default.json"], out)
    assert out.getvalue() == (
        "map                run  outcome                   score\n"
        "maps/default.json    1  reached home               5970\n"
        "maps/default.json       total                      5970\n"
        "all maps                overall total              5970\n")
