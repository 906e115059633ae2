"""Where games are played: one after another, side by side in threads
(--jobs N), or on the workers of a Dask cluster (--dask). Whichever it is,
what each game left (games.Played: its records and its recording) reaches
the caller as the game ends, and a game's records depend only on the game,
not on where or when it was played (in lockstep).
"""

import concurrent.futures
import os
import sys

from . import games

SCHEDULER_TIMEOUT = 10  # seconds to reach a Dask scheduler


def _quiet():
    return not sys.stderr.isatty() or bool(os.environ.get("CI"))


class Progress:
    """A progress bar on standard error (games done, games per second, time
    left), or nothing where standard error is no terminal or in CI. Failure
    lines go through it so they do not tear the bar."""

    def __init__(self, total, done=0):
        self.bar = None
        if not _quiet():
            from tqdm import tqdm
            self.bar = tqdm(total=total, initial=done, unit="game", dynamic_ncols=True, file=sys.stderr)

    def note(self, text):
        if self.bar is not None:
            self.bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def advance(self):
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def sequential(plan, servers):
    """One game at a time: on a free port when the controller's command
    takes "{port}" (see games.port_for)."""
    for game in plan:
        yield games.play(game, servers, games.port_for(game, servers))


def threads(plan, servers, jobs):
    """Up to `jobs` games at a time, each on a free port of its own."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(games.play, game, servers, None) for game in plan]
        try:
            for future in concurrent.futures.as_completed(futures):
                yield future.result()
        finally:
            for f in futures:
                f.cancel()


def open_cluster(address):
    """A Dask client: on a local cluster of N one-thread workers for
    "local:N", else on the scheduler at `address`."""
    import distributed
    if address.startswith("local:"):
        workers = int(address[len("local:"):])
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                           dashboard_address=None, host="127.0.0.1")
        return distributed.Client(cluster), cluster
    return distributed.Client(address, timeout=SCHEDULER_TIMEOUT), None


def check_workers(client, program, folders, limits=()):
    """Tries a sandbox for every folder on every worker before any game;
    the first cause found, or None. A worker that joins later still checks
    before its first game (games.play) and refuses it if it must."""
    from . import confinement
    answers = client.run(confinement.check_on_worker, program, folders, limits)
    causes = [cause for cause in answers.values() if cause is not None]
    return causes[0] if causes else None


def on_dask(plan, servers, client):
    """One task per game. A worker lost mid-game is noticed by the scheduler,
    which runs the game again on another worker (the lost worker's server
    and controller die with it), so no game is lost or counted twice."""
    import distributed
    futures = [client.submit(games.play, game, servers, None, pure=False) for game in plan]
    try:
        for future in distributed.as_completed(futures):
            yield future.result()
    finally:
        client.cancel(futures)
