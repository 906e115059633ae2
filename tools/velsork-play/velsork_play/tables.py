"""The text the tool prints on standard output: a table of every run for
one controller with one seed; otherwise a summary per controller and map,
then the paired comparison of two controllers, or the leaderboard and the
pairwise matrix of more.

A total that includes a missing run (scored as the map's worst case) or a
failed game is marked "(FAILED)".
"""

from . import results, stats


def _rows(out, widths, rows):
    for row in rows:
        cells = []
        for (width, align), cell in zip(widths, row):
            cells.append(f"{cell:<{width}}" if align == "<" else f"{cell:>{width}}")
        out.write("  ".join(cells).rstrip() + "\n")


def _failed(records):
    return any(r["missing"] or r["failure"] for r in records)


def run_table(records, maps, out):
    """A row per run with its outcome and score, a total per map, and the
    overall total."""
    width = max([len("map"), len("all maps")] + [len(m) for m in maps])
    rows = [("map", "run", "outcome", "score")]
    for m in maps:
        mine = sorted((r for r in records if r["map"] == m), key=lambda r: r["run"])
        rows += [(m, r["run"], r["outcome"], r["score"]) for r in mine]
        rows.append((m, "", "total (FAILED)" if _failed(mine) else "total", sum(r["score"] for r in mine)))
    mark = " (FAILED)" if _failed(records) else ""
    rows.append(("all maps", "", "overall total" + mark, sum(r["score"] for r in records)))
    outcome_width = max([20] + [len(row[2]) for row in rows])
    _rows(out, [(width, "<"), (3, ">"), (outcome_width, "<"), (9, ">")], rows)


def summary_table(records, controllers, maps, out):
    """Per controller and map: games, runs, outcome counts, the mean score
    per run and the total."""
    cw = max([len("controller")] + [len(c) for c in controllers])
    mw = max([len("map"), len("all maps")] + [len(m) for m in maps])
    rows = [("controller", "map", "games", "runs", "home", "time", "crater", "killed", "missing", "mean/run", "total")]

    def row(c, m, mine):
        games = len({results.game_key(r) for r in mine})
        counts = [sum(r["outcome"] == o for r in mine) for o in results.OUTCOMES + (results.MISSING,)]
        total = sum(r["score"] for r in mine)
        mean = f"{total / len(mine):.0f}" if mine else ""
        return (c, m, games, len(mine), *counts, mean, f"{total} (FAILED)" if _failed(mine) else total)

    for c in controllers:
        theirs = [r for r in records if r["controller"] == c]
        for m in maps:
            mine = [r for r in theirs if r["map"] == m]
            if mine:
                rows.append(row(c, m, mine))
        rows.append(row(c, "all maps", theirs))
    _rows(out, [(cw, "<"), (mw, "<")] + [(6, ">")] * 7 + [(9, ">"), (9, ">")], rows)


def comparison_table(per_map, overall, a, b, out):
    """Paired differences A - B per map and overall, with the 95% interval
    and who won how many pairs."""
    names = list(per_map) + ["all maps"]
    mw = max(len("map"), max(len(n) for n in names))
    out.write(f"\npaired runs, difference = {a} - {b} in ms (positive: {b} better), "
              f"bootstrap 95% CI ({stats.RESAMPLES} resamples, seed {stats.RNG_SEED})\n")
    rows = [("map", "pairs", f"{b} wins", f"{a} wins", "ties", "mean diff", "95% CI", "missing")]
    for name, p in list(per_map.items()) + [("all maps", overall)]:
        rows.append((name, p.pairs, p.b_wins, p.a_wins, p.ties, f"{p.mean:.0f}",
                     f"[{p.low:.0f}, {p.high:.0f}]", p.missing))
    _rows(out, [(mw, "<"), (6, ">"), (max(6, len(b) + 5), ">"), (max(6, len(a) + 5), ">"), (5, ">"),
                (9, ">"), (20, ">"), (7, ">")], rows)


def leaderboard_table(standings, out):
    cw = max([len("controller")] + [len(s.controller) for s in standings])
    out.write("\nleaderboard by mean score per run (lower is better), bootstrap 95% CI; "
              "mean rank: the mean of the places in every (map, seed) game\n")
    rows = [("rank", "controller", "runs", "mean/run", "95% CI", "mean rank", "home", "missing")]
    for rank, s in enumerate(standings, 1):
        rows.append((rank, s.controller, s.runs, f"{s.mean:.0f}", f"[{s.low:.0f}, {s.high:.0f}]",
                     f"{s.mean_rank:.2f}", s.outcomes[results.HOME], s.missing))
    _rows(out, [(4, ">"), (cw, "<"), (6, ">"), (9, ">"), (20, ">"), (9, ">"), (6, ">"), (7, ">")], rows)


def matrix_cell(paired):
    """ "-412 [-640, -188]*": the mean difference with its interval, and a
    star where the interval excludes 0."""
    return f"{round(paired.mean)} [{round(paired.low)}, {round(paired.high)}]" + ("*" if paired.separates else "")


def matrix_table(matrix, controllers, out):
    """The pairwise matrix: in row R and column C the paired mean
    difference R - C in ms per run (positive: C better) with its 95%
    interval."""
    out.write("\npairwise paired mean difference, row - column in ms per run (positive: the column better), "
              "bootstrap 95% CI; * where it excludes 0\n")
    rows = [("",) + tuple(controllers)]
    for a in controllers:
        rows.append((a,) + tuple("-" if a == b else matrix_cell(matrix[(a, b)]) if (a, b) in matrix else ""
                                 for b in controllers))
    widths = [(max(len(row[0]) for row in rows), "<")]
    widths += [(max(len(str(row[i])) for row in rows), ">") for i in range(1, len(controllers) + 1)]
    _rows(out, widths, rows)
