"""The contest's results in SQLite (contest.sqlite in the contest folder).

    submissions  one row per version of a submission: its folder, shown
                 name, content hash, commands, build status and build log.
                 Old versions stay, so a team's history stays.
    current      the version of each folder that is ranked now.
    games        one row per (version, map, seed, mode) played: its status
                 ("ok", "failed" or "late"), the failure's reason, the
                 attempts it took, its telemetry lateness, the controller's
                 output excerpt and the recording's place in the store.
    runs         one row per run of a game: outcome and score (ms).

A game and its runs go in in one transaction when the game has ended, so a
run killed at any moment leaves whole games only, and the unique key of a
game refuses a second copy of it.
"""

import sqlite3
import time

SCHEMA = """
CREATE TABLE IF NOT EXISTS submissions (
    id INTEGER PRIMARY KEY,
    folder TEXT NOT NULL,
    name TEXT NOT NULL,
    hash TEXT NOT NULL,
    run TEXT NOT NULL,
    build TEXT,
    build_status TEXT NOT NULL CHECK (build_status IN ('built', 'failed', 'nothing to build')),
    build_log TEXT NOT NULL,
    added REAL NOT NULL,
    UNIQUE (folder, hash)
);
CREATE TABLE IF NOT EXISTS current (
    folder TEXT PRIMARY KEY,
    submission_id INTEGER NOT NULL REFERENCES submissions(id)
);
CREATE TABLE IF NOT EXISTS games (
    id INTEGER PRIMARY KEY,
    submission_id INTEGER NOT NULL REFERENCES submissions(id),
    map TEXT NOT NULL,
    map_sha256 TEXT NOT NULL,
    seed INTEGER NOT NULL,
    mode TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('ok', 'failed', 'late')),
    failure TEXT,
    attempts INTEGER NOT NULL,
    attempt_lateness TEXT,
    late_p50 REAL, late_p99 REAL, late_max REAL, late_count INTEGER,
    output TEXT NOT NULL,
    output_dropped INTEGER NOT NULL,
    recording TEXT,
    wall_s REAL NOT NULL,
    played REAL NOT NULL,
    UNIQUE (submission_id, map, map_sha256, seed, mode)
);
CREATE TABLE IF NOT EXISTS runs (
    game_id INTEGER NOT NULL REFERENCES games(id),
    run INTEGER NOT NULL,
    outcome TEXT NOT NULL,
    score INTEGER NOT NULL,
    missing INTEGER NOT NULL,
    result_line TEXT,
    PRIMARY KEY (game_id, run)
);
"""


def open_db(path):
    conn = sqlite3.connect(path, timeout=30, isolation_level=None, check_same_thread=False)
    conn.row_factory = sqlite3.Row
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("PRAGMA foreign_keys=ON")
    conn.executescript(SCHEMA)
    return conn


class Transaction:
    def __init__(self, conn):
        self.conn = conn

    def __enter__(self):
        self.conn.execute("BEGIN IMMEDIATE")
        return self.conn

    def __exit__(self, kind, value, tb):
        self.conn.execute("COMMIT" if kind is None else "ROLLBACK")


def version(conn, folder, content_hash):
    return conn.execute("SELECT * FROM submissions WHERE folder = ? AND hash = ?", (folder, content_hash)).fetchone()


def add_version(conn, sub, status, log):
    with Transaction(conn):
        conn.execute("INSERT INTO submissions (folder, name, hash, run, build, build_status, build_log, added) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     (sub.folder, sub.name, sub.content_hash, sub.run, sub.build, status, log, time.time()))
    return version(conn, sub.folder, sub.content_hash)


def set_current(conn, folder, submission_id):
    with Transaction(conn):
        conn.execute("INSERT INTO current (folder, submission_id) VALUES (?, ?) "
                     "ON CONFLICT (folder) DO UPDATE SET submission_id = excluded.submission_id",
                     (folder, submission_id))


def played_keys(conn, submission_id, mode):
    return {(r["map"], r["map_sha256"], r["seed"]) for r in
            conn.execute("SELECT map, map_sha256, seed FROM games WHERE submission_id = ? AND mode = ?",
                         (submission_id, mode))}


def add_game(conn, game, runs):
    """Inserts a game and its runs at once; returns the game's id."""
    with Transaction(conn):
        cur = conn.execute(
            "INSERT INTO games (submission_id, map, map_sha256, seed, mode, status, failure, attempts, "
            "attempt_lateness, late_p50, late_p99, late_max, late_count, output, output_dropped, recording, "
            "wall_s, played) VALUES (:submission_id, :map, :map_sha256, :seed, :mode, :status, :failure, "
            ":attempts, :attempt_lateness, :late_p50, :late_p99, :late_max, :late_count, :output, "
            ":output_dropped, :recording, :wall_s, :played)", game)
        game_id = cur.lastrowid
        conn.executemany("INSERT INTO runs (game_id, run, outcome, score, missing, result_line) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         [(game_id, r["run"], r["outcome"], r["score"], int(r["missing"]), r["result_line"])
                          for r in runs])
    return game_id


def current_versions(conn):
    """The ranked version of every folder, in folder order."""
    return conn.execute("SELECT s.* FROM current c JOIN submissions s ON s.id = c.submission_id "
                        "ORDER BY c.folder").fetchall()


def games_of(conn, submission_id):
    return conn.execute("SELECT * FROM games WHERE submission_id = ? ORDER BY map, seed",
                        (submission_id,)).fetchall()


def runs_of(conn, game_id):
    return conn.execute("SELECT * FROM runs WHERE game_id = ? ORDER BY run", (game_id,)).fetchall()
