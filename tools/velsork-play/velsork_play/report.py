"""The report: one HTML page with the tables and PNG plots made with
matplotlib, all in one folder and viewable offline (no scripts, no links
outside the folder).

    index.html       verdict, leaderboard and pairwise matrix, plots,
                     tables, and a row per game (linked to its replay page)
    scores.png       a panel per map: each controller's mean score per run
                     with its 95% CI, on the map's own scale
    outcomes.png     how the runs ended, per controller
    differences.png  two controllers: the paired differences, and per map
                     their mean with its 95% CI
    replays/         the games' replay pages (velsork-replay --html), when
                     the games were recorded

The plots are drawn 960 px wide, the width of the page's text column, so
they are shown at their own size. Everything they show comes from the
records in canonical order (the Analysis), so the same records give the
same bytes.
"""

import html
import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from . import results, stats, tables  # noqa: E402

COLOURS = {results.HOME: "#2e7d32", results.TIME_LIMIT: "#f9a825", results.CRATER: "#6d4c41",
           results.KILLED: "#c62828", results.MISSING: "#616161"}
WIDTH_IN = 9.6  # inches at DPI: the page's 960 px
DPI = 100
PANELS_PER_ROW = 3


def _short(path):
    return os.path.splitext(os.path.basename(path))[0]


def _save(fig, path):
    fig.savefig(path, dpi=DPI, metadata={"Software": None})
    plt.close(fig)


def plot_scores(records, controllers, maps, path):
    """A panel per map, each on its own scale so that small differences on
    short maps show as well as large ones on long maps."""
    columns = min(PANELS_PER_ROW, len(maps))
    rows = math.ceil(len(maps) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(WIDTH_IN, 2.6 * rows + 0.7), squeeze=False)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for k, m in enumerate(maps):
        ax = axes[k // columns][k % columns]
        for i, c in enumerate(controllers):
            scores = {stats.run_key(r): r["score"] for r in records if r["controller"] == c and r["map"] == m}
            if not scores:
                continue
            mean, low, high = stats.bootstrap_interval(scores)
            ax.errorbar([i], [mean / 1000], yerr=[[(mean - low) / 1000], [(high - mean) / 1000]], fmt="o",
                        capsize=4, color=colours[i % len(colours)])
        ax.set_xticks(range(len(controllers)), controllers, fontsize="small")
        ax.set_xlim(-0.6, len(controllers) - 0.4)
        ax.margins(y=0.25)
        ax.set_title(_short(m), fontsize="medium")
        ax.grid(axis="y", alpha=0.3)
        if k % columns == 0:
            ax.set_ylabel("s per run")
    for k in range(len(maps), rows * columns):
        axes[k // columns][k % columns].set_visible(False)
    fig.suptitle("Mean score per run and 95% CI, per map (lower is better; each map on its own scale)",
                 fontsize="medium")
    fig.tight_layout()
    _save(fig, path)


def plot_outcomes(records, controllers, path):
    fig, ax = plt.subplots(figsize=(min(WIDTH_IN, 0.9 * len(controllers) + 4.5), 3.4))
    bottoms = [0] * len(controllers)
    for outcome in results.OUTCOMES + (results.MISSING,):
        counts = [sum(1 for r in records if r["controller"] == c and r["outcome"] == outcome) for c in controllers]
        if any(counts):
            ax.bar(controllers, counts, bottom=bottoms, label=outcome, color=COLOURS[outcome])
            bottoms = [b + n for b, n in zip(bottoms, counts)]
    ax.set_ylabel("runs")
    ax.yaxis.get_major_locator().set_params(integer=True)
    ax.set_title("How the runs ended", fontsize="medium")
    ax.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.0, 1.0))
    fig.tight_layout()
    _save(fig, path)


def plot_differences(per_map, overall, a, b, path):
    fig, (left, right) = plt.subplots(1, 2, figsize=(WIDTH_IN, max(3.6, 0.35 * len(per_map) + 2.2)))
    seconds = [d / 1000 for d in overall.differences]
    left.hist(seconds, bins=min(40, max(5, len(seconds) // 4)), color="#1565c0")
    left.axvline(0, color="black", linewidth=0.8)
    left.axvline(overall.mean / 1000, color="#c62828", label=f"mean {overall.mean:.0f} ms")
    left.axvspan(overall.low / 1000, overall.high / 1000, color="#c62828", alpha=0.2, label="95% CI")
    left.yaxis.get_major_locator().set_params(integer=True)
    left.set_xlabel(f"{a} - {b} per run (s; positive: {b} better)")
    left.set_ylabel("pairs")
    left.set_title("Paired differences, all maps", fontsize="medium")
    left.legend(fontsize="small")
    names = list(per_map) + ["all maps"]
    values = list(per_map.values()) + [overall]
    ys = range(len(names))
    right.errorbar([p.mean / 1000 for p in values], ys,
                   xerr=[[(p.mean - p.low) / 1000 for p in values], [(p.high - p.mean) / 1000 for p in values]],
                   fmt="o", capsize=4, color="#1565c0")
    right.axvline(0, color="black", linewidth=0.8)
    right.set_yticks(list(ys), [_short(n) if n != "all maps" else n for n in names])
    right.invert_yaxis()
    right.set_xlabel(f"mean {a} - {b} per run (s), 95% CI")
    right.set_title("Per map", fontsize="medium")
    fig.tight_layout()
    _save(fig, path)


def _cells(tag, values):
    return "".join(f"<{tag}>{html.escape(str(v))}</{tag}>" for v in values)


def _leaderboard(standings):
    parts = ["<h2>Leaderboard</h2>",
             "<p>By mean score per run (lower is better), with its 95% interval; the mean rank is each "
             "controller's place averaged over every (map, seed) game, so a long map counts no more than "
             "a short one.</p>",
             "<table><tr><th>controller</th><th>rank</th><th>runs</th><th>mean/run (ms)</th><th>95% CI</th>"
             "<th>mean rank</th><th>home</th><th>missing</th></tr>"]
    for rank, s in enumerate(standings, 1):
        parts.append("<tr>" + _cells("td", (s.controller, rank, s.runs, f"{s.mean:.0f}",
                                            f"[{s.low:.0f}, {s.high:.0f}]", f"{s.mean_rank:.2f}",
                                            s.outcomes[results.HOME], s.missing)) + "</tr>")
    parts.append("</table>")
    return parts


def _matrix(matrix, controllers):
    parts = ["<h2>Pairwise matrix</h2>",
             "<p>In row R, column C: the paired mean difference R - C in ms per run (positive: C is better) "
             "with its 95% interval; <strong>bold</strong> and starred where the interval excludes 0.</p>",
             "<table><tr><th></th>" + _cells("th", controllers) + "</tr>"]
    for a in controllers:
        row = [f"<td>{html.escape(a)}</td>"]
        for b in controllers:
            paired = matrix.get((a, b))
            if a == b or paired is None:
                row.append("<td>-</td>" if a == b else "<td></td>")
            elif paired.separates:
                row.append(f"<td><strong>{html.escape(tables.matrix_cell(paired))}</strong></td>")
            else:
                row.append(f"<td>{html.escape(tables.matrix_cell(paired))}</td>")
        parts.append("<tr>" + "".join(row) + "</tr>")
    parts.append("</table>")
    return parts


def _games(played, pages):
    """A row per game; with `pages`, each linked to its replay page."""
    games = {}
    for r in played:
        games.setdefault(results.game_key(r), []).append(r)
    head = ["controller", "map", "seed", "runs", "home", "total score", "failure"] + (["replay"] if pages else [])
    parts = ["<h2>Games</h2>", "<table><tr>" + _cells("th", head) + "</tr>"]
    for key, runs in games.items():
        controller, m, seed = key
        failed = any(r["missing"] or r["failure"] for r in runs)
        cells = _cells("td", (controller, m, "" if seed is None else seed, len(runs),
                              sum(r["outcome"] == results.HOME for r in runs),
                              f"{sum(r['score'] for r in runs)}{' (FAILED)' if failed else ''}",
                              runs[0]["failure"] or ""))
        if pages:
            page, why = pages.get(key, (None, "not recorded"))
            cells += (f'<td><a href="{html.escape(page)}">replay</a></td>' if page
                      else f"<td>{html.escape(why)}</td>")
        parts.append(f"<tr>{cells}</tr>")
    parts.append("</table>")
    return parts


def write(folder, analysis, controllers, maps, pages=None):
    """Writes index.html and the plots into `folder` (made if needed).
    `analysis` is what the tables showed (cli.Analysis); `pages` maps each
    game (controller, map, seed) to (replay page relative to `folder`,
    None) or (None, why there is none), or is None without recordings."""
    os.makedirs(folder, exist_ok=True)
    records = analysis.records
    shown = [m for m in maps if any(r["map"] == m for r in records)]
    plots = []
    if records:
        plots.append(("scores.png", "Score per map and controller"))
        plot_scores(records, controllers, shown, os.path.join(folder, "scores.png"))
        plots.append(("outcomes.png", "Outcomes"))
        plot_outcomes(records, controllers, os.path.join(folder, "outcomes.png"))
    if analysis.comparison is not None:
        plots.append(("differences.png", "Paired differences"))
        plot_differences(*analysis.comparison, *controllers, os.path.join(folder, "differences.png"))

    modes = sorted({r["mode"] for r in analysis.played})
    seeds = sorted({r["seed"] for r in records}, key=results.seed_order)
    seed_text = "the server's own" if seeds == [None] else f"{len(seeds)} ({seeds[0]} to {seeds[-1]})" \
        if seeds else "none"
    parts = [
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8"><title>Velsork evaluation</title>',
        "<style>body{font-family:sans-serif;margin:2em;max-width:70em}pre{background:#f4f4f4;padding:1em;"
        "overflow-x:auto}img{max-width:100%}td,th{padding:0.2em 0.8em;text-align:right}"
        "th{border-bottom:1px solid #999}td:first-child,th:first-child{text-align:left}"
        ".warning{color:#b71c1c}</style></head><body>",
        "<h1>Velsork evaluation</h1>",
    ]
    if analysis.verdict:
        parts.append(f"<p><strong>{html.escape(analysis.verdict)}</strong></p>")
    if analysis.left_out:
        parts.append(f'<p class="warning">{html.escape(analysis.left_out)}</p>')
    parts.append("<table><tr><th>what</th><th>value</th></tr>")
    for what, value in (("controllers", ", ".join(controllers)), ("maps", len(shown)), ("seeds", seed_text),
                        ("mode", ", ".join(modes)), ("runs compared", len(records)),
                        ("missing runs", sum(r["missing"] for r in records))):
        parts.append(f"<tr><td>{html.escape(what)}</td><td>{html.escape(str(value))}</td></tr>")
    parts.append("</table>")
    if analysis.standings:
        parts += _leaderboard(analysis.standings)
    if analysis.matrix:
        parts += _matrix(analysis.matrix, controllers)
    for name, title in plots:
        parts.append(f'<h2>{html.escape(title)}</h2><img src="{name}" alt="{html.escape(title)}">')
    parts.append("<h2>Tables</h2><pre>" + html.escape(analysis.text) + "</pre>")
    parts += _games(analysis.played, pages)
    parts.append("<h2>Maps</h2><table><tr><th>map</th><th>sha256</th></tr>")
    for m in maps:
        digest = next((r["map_sha256"] for r in analysis.played if r["map"] == m), "")
        parts.append(f"<tr><td>{html.escape(m)}</td><td>{html.escape(digest)}</td></tr>")
    parts.append("</table></body></html>")
    with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as f:
        f.write("\n".join(parts) + "\n")
