"""The report: one HTML page with the tables and three PNG plots made with
matplotlib, all in one folder and viewable offline (no scripts, no links
outside the folder).

    index.html       verdict, tables, plots
    scores.png       mean score per run, per map and controller, with 95% CIs
    outcomes.png     how the runs ended, per controller
    differences.png  two controllers: the paired differences, and per map
                     their mean with its 95% CI
"""

import html
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from . import results, stats  # noqa: E402

COLOURS = {results.HOME: "#2e7d32", results.TIME_LIMIT: "#f9a825", results.CRATER: "#6d4c41",
           results.KILLED: "#c62828", results.MISSING: "#616161"}


def _short(path):
    return os.path.splitext(os.path.basename(path))[0]


def plot_scores(records, controllers, maps, path):
    fig, ax = plt.subplots(figsize=(max(6, 1.4 * len(maps) * max(1, len(controllers)) / 2 + 2), 4.2))
    width = 0.8 / len(controllers)
    for i, c in enumerate(controllers):
        means, errs = [], [[], []]
        for m in maps:
            scores = [r["score"] for r in records if r["controller"] == c and r["map"] == m]
            mean, low, high = stats.bootstrap_mean([scores]) if scores else (0.0, 0.0, 0.0)
            means.append(mean / 1000)
            errs[0].append((mean - low) / 1000)
            errs[1].append((high - mean) / 1000)
        xs = [k + (i - (len(controllers) - 1) / 2) * width for k in range(len(maps))]
        ax.bar(xs, means, width, yerr=errs, capsize=3, label=c)
    ax.set_xticks(range(len(maps)), [_short(m) for m in maps])
    ax.set_ylabel("mean score per run (s, lower is better)")
    ax.set_title("Score per map and controller, 95% CI")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plot_outcomes(records, controllers, path):
    fig, ax = plt.subplots(figsize=(max(6, 1.2 * len(controllers) + 4), 4.2))
    bottoms = [0] * len(controllers)
    for outcome in results.OUTCOMES + (results.MISSING,):
        counts = [sum(1 for r in records if r["controller"] == c and r["outcome"] == outcome) for c in controllers]
        if any(counts):
            ax.bar(controllers, counts, bottom=bottoms, label=outcome, color=COLOURS[outcome])
            bottoms = [b + n for b, n in zip(bottoms, counts)]
    ax.set_ylabel("runs")
    ax.yaxis.get_major_locator().set_params(integer=True)
    ax.set_title("How the runs ended")
    ax.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.0, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plot_differences(per_map, overall, a, b, path):
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    seconds = [d / 1000 for d in overall.differences]
    left.hist(seconds, bins=min(40, max(5, len(seconds) // 4)), color="#1565c0")
    left.axvline(0, color="black", linewidth=0.8)
    left.axvline(overall.mean / 1000, color="#c62828", label=f"mean {overall.mean:.0f} ms")
    left.axvspan(overall.low / 1000, overall.high / 1000, color="#c62828", alpha=0.2, label="95% CI")
    left.yaxis.get_major_locator().set_params(integer=True)
    left.set_xlabel(f"{a} - {b} per run (s; positive: {b} better)")
    left.set_ylabel("pairs")
    left.set_title("Paired differences, all maps")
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
    right.set_title("Per map")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def write(folder, records, controllers, maps, text, verdict, comparison, standings):
    """Writes index.html and the plots into `folder` (made if needed)."""
    os.makedirs(folder, exist_ok=True)
    plots = [("scores.png", "Score per map and controller")]
    plot_scores(records, controllers, maps, os.path.join(folder, "scores.png"))
    plots.append(("outcomes.png", "Outcomes"))
    plot_outcomes(records, controllers, os.path.join(folder, "outcomes.png"))
    if comparison is not None:
        plots.append(("differences.png", "Paired differences"))
        plot_differences(*comparison, *controllers, os.path.join(folder, "differences.png"))

    modes = sorted({r["mode"] for r in records})
    seeds = sorted({r["seed"] for r in records}, key=lambda s: -1 if s is None else s)
    seed_text = "the server's own" if seeds == [None] else f"{len(seeds)} ({seeds[0]} to {seeds[-1]})"
    parts = [
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8"><title>Velsork evaluation</title>',
        "<style>body{font-family:sans-serif;margin:2em;max-width:70em}pre{background:#f4f4f4;padding:1em;"
        "overflow-x:auto}img{max-width:100%}td,th{padding:0.2em 0.8em;text-align:right}"
        "th{border-bottom:1px solid #999}td:first-child,th:first-child{text-align:left}</style></head><body>",
        "<h1>Velsork evaluation</h1>",
    ]
    if verdict:
        parts.append(f"<p><strong>{html.escape(verdict)}</strong></p>")
    parts.append("<table><tr><th>what</th><th>value</th></tr>")
    for what, value in (("controllers", ", ".join(controllers)), ("maps", len(maps)), ("seeds", seed_text),
                        ("mode", ", ".join(modes)), ("runs", len(records)),
                        ("missing runs", sum(r["missing"] for r in records))):
        parts.append(f"<tr><td>{html.escape(what)}</td><td>{html.escape(str(value))}</td></tr>")
    parts.append("</table>")
    if standings:
        parts.append("<h2>Leaderboard</h2><table><tr><th>controller</th><th>rank</th><th>runs</th>"
                     "<th>mean/run (ms)</th><th>95% CI</th><th>home</th><th>missing</th></tr>")
        for rank, s in enumerate(standings, 1):
            parts.append(f"<tr><td>{html.escape(s.controller)}</td><td>{rank}</td><td>{s.runs}</td>"
                         f"<td>{s.mean:.0f}</td><td>[{s.low:.0f}, {s.high:.0f}]</td>"
                         f"<td>{s.outcomes[results.HOME]}</td><td>{s.missing}</td></tr>")
        parts.append("</table>")
    for name, title in plots:
        parts.append(f'<h2>{html.escape(title)}</h2><img src="{name}" alt="{html.escape(title)}">')
    parts.append("<h2>Tables</h2><pre>" + html.escape(text) + "</pre>")
    parts.append("<h2>Maps</h2><table><tr><th>map</th><th>sha256</th></tr>")
    for m in maps:
        digest = next((r["map_sha256"] for r in records if r["map"] == m), "")
        parts.append(f"<tr><td>{html.escape(m)}</td><td>{digest}</td></tr>")
    parts.append("</table></body></html>")
    with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as f:
        f.write("\n".join(parts) + "\n")
