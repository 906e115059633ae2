"""`run --live PORT`: the spectators' view while a contest runs.

Serves, on 127.0.0.1:PORT only, the contest's site (written again into
store/live-site/ whenever a game ends; its pages reload themselves every
few seconds), and every game in progress at /live/FOLDER/HASH/GAME/: there
a `velsork-replay --serve` of that game's growing recording answers,
reached through this server, so the replay's served mode shows the game
live and only one port is open.
"""

import concurrent.futures
import http.server
import os
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

from velsork_play import games as play_games

from . import database, kit, site

REFRESH_S = 5
REPLAY_TRIES = 25
RECORDING_WAIT_S = 60.0  # for the recorder to create the file (when the controller connects)


class _Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        live = self.server.live
        if self.path.startswith("/live/"):
            parts = self.path.split("?", 1)[0].split("/")
            key, rest = tuple(parts[2:5]), "/".join(parts[5:])
            port = live.replay_port(key)
            if port is None:
                self.send_error(404, "that game is not in progress")
                return
            body = None
            for _ in range(REPLAY_TRIES):  # a replay just started may not listen yet
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/{rest}", timeout=10) as r:
                        body, kind = r.read(), r.headers.get("Content-Type", "application/octet-stream")
                    break
                except (urllib.error.URLError, OSError):
                    time.sleep(0.2)
            if body is None:
                self.send_error(502, "the game's replay is not answering")
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class LiveSite:
    def __init__(self, contest, port):
        self.contest = contest
        self.site_dir = os.path.join(contest.store, "live-site")
        os.makedirs(self.site_dir, exist_ok=True)
        self.replay = kit.find("replay")
        self.lock = threading.Lock()
        self.write_lock = threading.Lock()
        self.replays = {}  # key -> (process, port)
        self.conn = database.open_db(contest.database)
        # A started process dies with the thread that started it: the replays
        # are started by this one thread, which lives as long as the site.
        self.starter = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        site_dir = self.site_dir

        class Handler(_Handler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=site_dir, **kwargs)

        self.httpd = _Server(("127.0.0.1", port), Handler)
        self.httpd.live = self
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        with open(os.path.join(self.site_dir, "index.html"), "w", encoding="utf-8") as f:
            f.write(site.page(contest.title, "<p>The contest is starting.</p>", refresh=REFRESH_S))

    def replay_port(self, key):
        with self.lock:
            entry = self.replays.get(key)
            return entry[1] if entry else None

    def _key(self, game):
        return (game.version["folder"], game.version["hash"][:16], os.path.basename(game.live_dir))

    def game_started(self, game, recording):
        threading.Thread(target=self._serve_replay, args=(game, recording), daemon=True).start()

    def _serve_replay(self, game, recording):
        key = self._key(game)
        deadline = time.monotonic() + RECORDING_WAIT_S
        while not os.path.exists(recording):
            if time.monotonic() > deadline or not os.path.isdir(game.live_dir):
                return
            time.sleep(0.1)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        argv = [self.replay, "--serve", str(port), recording, "--map", game.map.path]
        process = self.starter.submit(play_games.start, argv, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL).result()
        with self.lock:
            old = self.replays.pop(key, None)
            self.replays[key] = (process, port)
        if old:
            play_games.stop(old[0])
        self.refresh()

    def game_ended(self, game):
        with self.lock:
            entry = self.replays.pop(self._key(game), None)
        if entry:
            play_games.stop(entry[0])
        self.refresh()

    def refresh(self):
        with self.lock:
            in_progress = {}
            for key in self.replays:
                in_progress.setdefault(key[0], []).append(key)
        with self.write_lock:
            site.write(self.contest, self.conn, self.site_dir, self.replay, refresh=REFRESH_S,
                       in_progress=in_progress)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        with self.lock:
            entries = list(self.replays.values())
            self.replays.clear()
        for process, _ in entries:
            play_games.stop(process)
        self.starter.shutdown()
        self.conn.close()
