"""`velsork-contest publish`: the static site of a contest.

    index.html             leaderboard, neighbours' differences, mean rank,
                           pairwise matrix, per-map tables, plots
    submissions/F.html     one page per submission folder F: build log,
                           games with score, outcome, failure reason,
                           lateness and an excerpt of the controller's output;
                           the team's earlier versions
    replays/F/H/G.html     each game's self-contained replay page
                           (velsork-replay --html), H the version's hash
    scores.png, ranks.png  matplotlib plots

Every page works from the file system or any static server: relative
links only, no script of ours. Everything a submitter controls (names,
logs, output, debug drawing) is escaped where it is written: HTML through
html.escape, the replay's data by velsork-replay itself; and each page of
ours forbids scripts in its Content-Security-Policy besides.
"""

import concurrent.futures
import html
import os
import subprocess
import urllib.parse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from . import database, ranking  # noqa: E402

CSP = "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'"
STYLE = ("body{font-family:sans-serif;margin:2em;max-width:72em}table{border-collapse:collapse;margin:1em 0}"
         "td,th{border:1px solid #ccc;padding:.2em .6em;text-align:right}td.l,th.l{text-align:left}"
         "pre{background:#f4f4f4;padding:.6em;overflow:auto;max-height:30em}.sep{font-weight:bold}"
         ".bad{color:#b00}.late{color:#a60}")
OUTPUT_EXCERPT = 40  # lines of a game's controller output shown on its submission's page


def e(text):
    return html.escape(str(text), quote=True)


def href(*parts):
    return "/".join(urllib.parse.quote(p) for p in parts)


def page(title, body, depth=0, refresh=None):
    meta = f'<meta http-equiv="refresh" content="{refresh}">' if refresh else ""
    return (f'<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
            f'<meta http-equiv="Content-Security-Policy" content="{CSP}">{meta}'
            f"<title>{e(title)}</title><style>{STYLE}</style></head><body>\n{body}\n</body></html>\n")


def _ms(x):
    return f"{x:,.0f}"


def _outcomes(counts):
    return ", ".join(f"{e(k)} {v}" for k, v in sorted(counts.items())) or "-"


def replay_path(version, game):
    return ("replays", version["folder"], version["hash"][:16], f"{os.path.splitext(game['map'])[0]}.s{game['seed']}.html")


def index_body(contest, board, in_progress=None):
    b = [f"<h1>{e(contest.title)}</h1>",
         f"<p>{len(contest.maps)} maps x {len(contest.seeds)} seeds, {e(contest.mode)}; "
         f"{len(board.games)} games per submission count. Scores are ms per run, lower is better; "
         "a failed game scores its map's worst case.</p>", "<h2>Leaderboard</h2>",
         '<table id="leaderboard"><tr><th>rank</th><th class="l">submission</th><th>mean</th><th>95% interval</th>'
         '<th>mean rank</th><th>runs</th><th class="l">outcomes</th><th>failed games</th><th>late games</th></tr>']
    for i, s in enumerate(board.standings, 1):
        b.append(f'<tr><td>{i}</td><td class="l"><a href="{href("submissions", s.folder + ".html")}">{e(s.name)}</a>'
                 f"</td><td>{_ms(s.mean)}</td><td>[{_ms(s.low)}, {_ms(s.high)}]</td><td>{s.mean_rank:.2f}</td>"
                 f'<td>{s.runs}</td><td class="l">{_outcomes(s.outcomes)}</td>'
                 f'<td class="{"bad" if s.failed_games else ""}">{s.failed_games}</td>'
                 f'<td class="{"late" if s.late_games else ""}">{s.late_games}</td></tr>')
    for v in board.unbuilt:
        b.append(f'<tr><td>-</td><td class="l"><a href="{href("submissions", v["folder"] + ".html")}">{e(v["name"])}</a>'
                 '</td><td colspan="7" class="l bad">did not build: see its build log</td></tr>')
    for v in board.unplayed:
        b.append(f'<tr><td>-</td><td class="l"><a href="{href("submissions", v["folder"] + ".html")}">{e(v["name"])}</a>'
                 '</td><td colspan="7" class="l">no game played yet</td></tr>')
    b.append("</table>")
    for f, n in board.left_out.items():
        b.append(f"<p>{e(f)}: {n} runs left out, as not every submission has played their games yet.</p>")
    if len(board.standings) > 1:
        b.append("<h2>Neighbours on the leaderboard</h2><p>The paired difference per run (upper minus lower), "
                 "over the same games; where its interval holds 0 the two are not separable.</p>"
                 '<table id="neighbours"><tr><th class="l">pair</th><th>difference</th><th>95% interval</th>'
                 '<th class="l">verdict</th></tr>')
        for up, down in zip(board.standings, board.standings[1:]):
            d = board.matrix[(up.folder, down.folder)]
            verdict = "separable" if ranking.separable(d) else "not separable"
            b.append(f'<tr><td class="l">{e(up.name)} - {e(down.name)}</td><td>{_ms(d[0])}</td>'
                     f'<td>[{_ms(d[1])}, {_ms(d[2])}]</td><td class="l">{verdict}</td></tr>')
        b.append("</table><h2>Pairwise matrix</h2><p>Row minus column, ms per run, with its 95% interval; "
                 "bold where the interval excludes 0.</p><table id=\"matrix\"><tr><th></th>")
        b += [f'<th class="l">{e(s.name)}</th>' for s in board.standings]
        b.append("</tr>")
        for a in board.standings:
            b.append(f'<tr><th class="l">{e(a.name)}</th>')
            for c in board.standings:
                if a.folder == c.folder:
                    b.append("<td>-</td>")
                    continue
                d = board.matrix[(a.folder, c.folder)]
                cls = ' class="sep"' if ranking.separable(d) else ""
                b.append(f"<td{cls}>{_ms(d[0])} [{_ms(d[1])}, {_ms(d[2])}]</td>")
            b.append("</tr>")
        b.append("</table>")
    names = {s.folder: s.name for s in board.standings}
    for m, rows in board.per_map.items():
        b.append(f'<h2>Map {e(m)}</h2><table class="map"><tr><th class="l">submission</th><th>mean</th>'
                 '<th>95% interval</th><th class="l">outcomes</th></tr>')
        for f, mean, low, high, outcomes in rows:
            b.append(f'<tr><td class="l">{e(names[f])}</td><td>{_ms(mean)}</td><td>[{_ms(low)}, {_ms(high)}]</td>'
                     f'<td class="l">{_outcomes(outcomes)}</td></tr>')
        b.append("</table>")
    live = [k for keys in (in_progress or {}).values() for k in keys]
    if live:
        b.append('<h2>Games in progress</h2><ul id="in-progress">')
        b += [f'<li><a href="/live/{href(*k)}/">{e(k[0])}: {e(k[2])}</a></li>' for k in sorted(live)]
        b.append("</ul>")
    if board.standings:
        b.append('<h2>Plots</h2><p><img src="scores.png" alt="mean score per run and map"></p>'
                 '<p><img src="ranks.png" alt="mean rank per submission"></p>')
    return "\n".join(b)


def plot(board, out):
    if not board.standings:
        return
    maps = list(board.per_map)
    fig, axes = plt.subplots(1, len(maps), figsize=(min(12, 3 + 3 * len(maps)), 3.6), squeeze=False)
    for ax, m in zip(axes[0], maps):
        rows = {f: (mean, low, high) for f, mean, low, high, _ in board.per_map[m]}
        ys = list(range(len(board.standings)))
        for y, s in zip(ys, board.standings):
            mean, low, high = rows[s.folder]
            ax.errorbar([mean / 1000], [y], xerr=[[(mean - low) / 1000], [(high - mean) / 1000]], fmt="o", capsize=3)
        ax.set_yticks(ys, [s.name[:24] for s in board.standings])
        ax.invert_yaxis()
        ax.set_title(m[:32], fontsize=9)
        ax.set_xlabel("s per run (lower is better)", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "scores.png"), dpi=90)
    plt.close(fig)
    fig, ax = plt.subplots(figsize=(6, 0.5 + 0.4 * len(board.standings)))
    ax.barh([s.name[:24] for s in board.standings], [s.mean_rank for s in board.standings], color="#4a7bb7")
    ax.invert_yaxis()
    ax.set_xlabel("mean rank over (map, seed) games (1 is best)")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "ranks.png"), dpi=90)
    plt.close(fig)


def _excerpt(text):
    lines = text.splitlines()
    if len(lines) <= OUTPUT_EXCERPT:
        return text
    half = OUTPUT_EXCERPT // 2
    return "\n".join(lines[:half] + [f"... {len(lines) - OUTPUT_EXCERPT} lines ..."] + lines[-half:])


def submission_body(contest, conn, folder, standing, replays, in_progress=()):
    versions = conn.execute("SELECT * FROM submissions WHERE folder = ? ORDER BY added", (folder,)).fetchall()
    current = next(dict(v) for v in database.current_versions(conn) if v["folder"] == folder)
    b = ['<p><a href="../index.html">leaderboard</a></p>', f"<h1>{e(current['name'])}</h1>",
         f"<p>Folder {e(folder)}, version {e(current['hash'][:16])}, build: {e(current['build_status'])}.</p>"]
    if standing is not None:
        b.append(f"<p>Mean {_ms(standing.mean)} ms per run, 95% interval [{_ms(standing.low)}, {_ms(standing.high)}],"
                 f" mean rank {standing.mean_rank:.2f}.</p>")
    b.append(f'<h2>Build log</h2><pre id="build-log">{e(current["build_log"] or "(no build command)")}</pre>')
    games = database.games_of(conn, current["id"])
    b.append('<h2>Games</h2><table id="games"><tr><th class="l">map</th><th>seed</th><th>score</th>'
             '<th class="l">outcomes</th><th class="l">status</th><th class="l">reason</th><th>lateness max</th>'
             '<th>attempts</th><th class="l">replay</th></tr>')
    for g in games:
        runs = database.runs_of(conn, g["id"])
        outcomes = {}
        for r in runs:
            o = "missing" if r["missing"] else r["outcome"]
            outcomes[o] = outcomes.get(o, 0) + 1
        late = "-" if g["late_max"] is None else f"{g['late_max']:.2f} ms"
        link = "-"
        if (current["hash"], g["map"], g["seed"]) in replays:
            link = f'<a href="../{href(*replay_path(current, g))}">replay</a>'
        cls = {"failed": "bad", "late": "late"}.get(g["status"], "")
        b.append(f'<tr><td class="l">{e(g["map"])}</td><td>{g["seed"]}</td>'
                 f'<td>{_ms(sum(r["score"] for r in runs))}</td><td class="l">{_outcomes(outcomes)}</td>'
                 f'<td class="l {cls}">{e(g["status"])}</td><td class="l">{e(g["failure"] or "")}</td>'
                 f'<td>{late}</td><td>{g["attempts"]}</td><td class="l">{link}</td></tr>')
    b.append("</table>")
    for g in in_progress:
        b.append(f'<p>In progress: <a href="/live/{href(*g)}/">{e(g[-1])}</a> (live)</p>')
    for g in games:
        if g["output"]:
            dropped = f" ({g['output_dropped']} bytes beyond the limit dropped)" if g["output_dropped"] else ""
            b.append(f'<h3>Output of {e(g["map"])} seed {g["seed"]}{dropped}</h3><pre class="output">'
                     f'{e(_excerpt(g["output"]))}</pre>')
    if len(versions) > 1:
        b.append('<h2>Versions</h2><table><tr><th class="l">hash</th><th class="l">build</th><th>games</th></tr>')
        for v in versions:
            n = conn.execute("SELECT COUNT(*) FROM games WHERE submission_id = ?", (v["id"],)).fetchone()[0]
            b.append(f'<tr><td class="l">{e(v["hash"][:16])}</td><td class="l">{e(v["build_status"])}</td>'
                     f"<td>{n}</td></tr>")
        b.append("</table>")
    return "\n".join(b)


def write_replays(contest, conn, out, replay_program, jobs=None):
    """Writes the replay page of every game of the current versions that has
    a recording and no page newer than it; returns the set of
    (hash, map, seed) with a page."""
    done, work = set(), []
    for v in database.current_versions(conn):
        for g in database.games_of(conn, v["id"]):
            if not g["recording"]:
                continue
            rec = os.path.join(contest.path, g["recording"])
            if not os.path.exists(rec):
                continue
            target = os.path.join(out, *replay_path(v, g))
            done.add((v["hash"], g["map"], g["seed"]))
            if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(rec):
                continue
            debug = os.path.join(os.path.dirname(rec), "debug.jsonl")
            map_path = os.path.join(os.path.dirname(contest.maps[0].path), g["map"])
            argv = [replay_program, "--html", target, rec, "--map", map_path]
            if os.path.exists(debug):
                argv += ["--debug", debug]
            work.append(((v["hash"], g["map"], g["seed"]), target, argv))

    def one(item):
        _, target, argv = item
        os.makedirs(os.path.dirname(target), exist_ok=True)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            # A debug file the replay refuses should not cost the game its page.
            argv = [a for i, a in enumerate(argv) if a != "--debug" and (i == 0 or argv[i - 1] != "--debug")]
            r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
        return target if r.returncode == 0 else None

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs or os.cpu_count() or 2) as pool:
        failed = {w[0] for w, page_written in zip(work, pool.map(one, work)) if page_written is None}
    return done - failed


def write(contest, conn, out, replay_program, refresh=None, in_progress=None):
    """Writes the whole site into `out`; `refresh` (s) makes the pages reload
    themselves (the live view); `in_progress`: folder -> list of paths of
    games being played."""
    os.makedirs(os.path.join(out, "submissions"), exist_ok=True)
    board = ranking.board(conn, contest)
    replays = write_replays(contest, conn, out, replay_program)
    plot(board, out)
    _write(os.path.join(out, "index.html"), page(contest.title, index_body(contest, board, in_progress), refresh=refresh))
    by_folder = {s.folder: s for s in board.standings}
    for v in database.current_versions(conn):
        if v["folder"] not in {s.folder for s in contest.submissions}:
            continue
        body = submission_body(contest, conn, v["folder"], by_folder.get(v["folder"]), replays,
                               (in_progress or {}).get(v["folder"], ()))
        _write(os.path.join(out, "submissions", v["folder"] + ".html"),
               page(f"{v['name']}: {contest.title}", body, refresh=refresh))
    return board


def _write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
