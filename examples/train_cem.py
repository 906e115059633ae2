#!/usr/bin/python3
"""Trains a tiny linear policy with the cross-entropy method, in-process,
with numpy alone, then plays it against the real `server`.

    train_cem.py [--map maps/default.json] [--minutes 3]
                 [--server build/server | --connect HOST:PORT]
                 [--curve curve.csv] [--plot curve.png] [--policy cem-policy.npz]
    train_cem.py --play cem-policy.npz [--server build/server | --connect HOST:PORT]

The policy: the observation of velsork.Env (scaled to unit spread), one
bias, a 9 x (size + 1) weight matrix, the action of the largest weighted
sum. The method: each generation draws `--population` weight matrices from a
Gaussian, plays each through every run of the map (one game: a VectorEnv of
one environment per candidate, stepped by worker threads in C++), keeps the
`--elite` ones with the lowest mean score and fits the Gaussian to them.
The fitness is the mean score of the runs in milliseconds, the server's own
(lower is better; the rewards of an episode add up to minus its score),
plus 100 ms per unit of the distance from home where a run ends elsewhere:
the score alone gives the same time-limit figure to almost every untrained
policy. The learning curve shows the score.

At the end the mean policy is saved (--policy, cem-policy.npz by default:
the weights and the observation scale, numpy's npz) and plays a game
against `server` (started here on its port 17676, so no other may be
listening) over velsork.Client, and the server's result lines are printed;
or, with --connect, against a server already listening (velsork-fast, say),
printing the scores it sends. --play FILE skips the training and plays the
policy saved in FILE the same way.
Needs the velsork package (docs/python.md): installed, or the build tree's
on the path, e.g. PYTHONPATH=build/python.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

import velsork

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
HOME_DISTANCE = velsork.observation_layout(4, 4, 4).index("home_distance")
HOME_DISTANCE_MS = 100.0


class LinearPolicy:
    """Actions of a batch of weight matrices on a batch of observations."""

    def __init__(self, scale):
        self.scale = scale  # per observation entry: divides it

    def features(self, obs):
        obs = np.atleast_2d(obs) / self.scale
        return np.concatenate([obs, np.ones((obs.shape[0], 1), dtype=obs.dtype)], axis=1)

    def actions(self, weights, obs):
        """weights: (n, 9, size + 1) or (9, size + 1); obs: (n, size)."""
        f = self.features(obs)
        if weights.ndim == 2:
            return np.argmax(f @ weights.T, axis=1)
        return np.argmax(np.einsum("nad,nd->na", weights, f), axis=1)


def observation_scale(map_path, steps=3000, seed=0):
    """The spread of every observation entry under random actions (1 where
    it does not vary): a fixed scaling, so no entry swamps the others."""
    env = velsork.Env(map_path)
    rng = np.random.default_rng(seed)
    obs, _ = env.reset()
    seen = [obs]
    for _ in range(steps):
        obs, _, terminated, _, _ = env.step(int(rng.integers(9)))
        seen.append(obs)
        if terminated:
            obs, _ = env.reset()
    spread = np.std(np.array(seen), axis=0)
    return np.where(spread > 1e-6, spread, 1.0).astype(np.float32)


def evaluate(vec, policy, weights, runs):
    """Mean score (ms) of each candidate over the map's runs, and its
    fitness: candidate i plays environment i of `vec` through one whole
    game."""
    n = vec.num_envs
    obs, _ = vec.reset(seed=42)  # every game from its first run
    scores, fitness = np.zeros(n), np.zeros(n)
    ended = np.zeros(n, dtype=int)
    steps = 0
    while (ended < runs).any():
        obs, _, terminated, _, info = vec.step(policy.actions(weights, obs))
        steps += n
        counted = terminated & (ended < runs)
        scores[counted] += info["score_ms"][counted]
        # The score alone is flat (every run that misses home scores the
        # time limit, or worse): a run not ended at home also counts 100 ms
        # per unit of its last distance from home.
        missed = counted & (info["outcome"] != "reached home")
        fitness[missed] += HOME_DISTANCE_MS * obs[missed, HOME_DISTANCE]
        ended += terminated
    return scores / runs, (scores + fitness) / runs, steps


def train(args):
    env = velsork.Env(args.map)
    size = env.observation_space.shape[0]
    runs = count_runs(args.map)
    policy = LinearPolicy(observation_scale(args.map))
    rng = np.random.default_rng(args.seed)
    mean = np.zeros((9, size + 1))
    std = np.full((9, size + 1), args.initial_std)
    vec = velsork.VectorEnv(args.map, args.population, threads=args.threads)
    curve, steps_total = [], 0
    start = time.monotonic()
    generation = 0
    print(f"{args.population} candidates, {args.elite} elite, {runs} runs per game, "
          f"{vec.threads} threads; mean score per run in ms (lower is better)")
    while time.monotonic() - start < args.minutes * 60:
        generation += 1
        weights = mean + std * rng.standard_normal((args.population, 9, size + 1))
        score, fitness, steps = evaluate(vec, policy, weights, runs)
        steps_total += steps
        order = np.argsort(fitness)
        elite = weights[order[:args.elite]]
        mean = elite.mean(axis=0)
        # Extra spread that fades to a floor: the Gaussian does not collapse
        # early, and never stops searching.
        fade = max(0.0, 1.0 - generation / args.extra_generations)
        std = elite.std(axis=0) + args.min_std + (args.extra_std - args.min_std) * fade
        row = (generation, time.monotonic() - start, steps_total, score.min(),
               score[order[:args.elite]].mean(), score.mean())
        curve.append(row)
        if generation == 1 or generation % args.report_every == 0:
            print(f"generation {row[0]:4d}  {row[1]:6.1f} s  {row[2]:10d} steps  best {row[3]:8.0f}  "
                  f"elite {row[4]:8.0f}  population {row[5]:8.0f}", flush=True)
    final, _, _ = evaluate(velsork.VectorEnv(args.map, 1), policy, mean[None], runs)
    print(f"the mean policy in-process: mean score {final[0]:.0f} ms per run")
    return policy, mean, np.array(curve)


def save_policy(path, policy, weights):
    with open(path, "wb") as f:
        np.savez(f, weights=weights, scale=policy.scale)


def load_policy(path):
    """The (policy, weights) save_policy wrote."""
    with np.load(path) as saved:
        weights, scale = saved["weights"], saved["scale"]
    size = len(velsork.observation_layout(4, 4, 4))
    if weights.shape != (9, size + 1) or scale.shape != (size,):
        raise SystemExit(f"{path}: not a policy of this example (weights {weights.shape}, scale {scale.shape})")
    return LinearPolicy(scale), weights


def count_runs(map_path):
    with open(map_path) as f:
        return len(json.load(f)["runs"])


def play(client, policy, weights, objects=4):
    """Plays one game over `client` with the policy; returns the score of
    every run in ms."""
    scores = []
    for message in client:
        if message.kind == "T":
            obs = velsork.observation(message, objects)
            client.answer(velsork.ACTION_COMMANDS[int(policy.actions(weights, obs[None])[0])])
        elif message.kind == "E":
            scores.append(message.score)
    return scores


def play_against_server(server, map_path, policy, weights):
    """One real-time game of `server` with the policy; returns its result lines."""
    proc = subprocess.Popen([server, map_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        if not first.startswith("waiting for client connection"):
            raise RuntimeError(f"server did not start: {first!r} {proc.stderr.read()!r}")
        with velsork.Client("127.0.0.1", 17676, timeout=120) as client:
            play(client, policy, weights)
        out, err = proc.communicate(timeout=60)
        if proc.returncode != 0:
            raise RuntimeError(f"server failed: {err}")
        return out.splitlines()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def plot(curve, path, title, threads):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 4), dpi=100)
    minutes = curve[:, 1] / 60
    ax.plot(minutes, curve[:, 5] / 1000, label="population mean", color="#999999")
    ax.plot(minutes, curve[:, 4] / 1000, label="elite mean", color="#1f77b4")
    ax.plot(minutes, curve[:, 3] / 1000, label="best", color="#2ca02c")
    ax.set_ylim(bottom=0)
    ax.set_xlabel(f"training time (minutes, {threads} threads)")
    ax.set_ylabel("mean score per run (s, lower is better)")
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--map", default=str(SOURCE_DIR / "maps" / "default.json"))
    p.add_argument("--minutes", type=float, default=3.0, help="training time")
    p.add_argument("--population", type=int, default=64)
    p.add_argument("--elite", type=int, default=8)
    p.add_argument("--initial-std", type=float, default=1.0)
    p.add_argument("--extra-std", type=float, default=0.3)
    p.add_argument("--extra-generations", type=int, default=100, help="generations the extra spread fades over")
    p.add_argument("--min-std", type=float, default=0.03, help="the extra spread after that")
    p.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    p.add_argument("--seed", type=int, default=0, help="seed of the method's own random numbers")
    p.add_argument("--report-every", type=int, default=10, help="print every k-th generation")
    p.add_argument("--server", default=str(SOURCE_DIR / "build" / "server"),
                   help="the server program to play at the end ('' to skip)")
    p.add_argument("--connect", metavar="HOST:PORT",
                   help="play at the end against the server listening there instead")
    p.add_argument("--curve", help="write the learning curve as CSV here")
    p.add_argument("--plot", help="draw the learning curve (PNG) here")
    p.add_argument("--policy", default="cem-policy.npz", help="save the learned policy (npz) here ('' not to)")
    p.add_argument("--play", metavar="FILE", help="play the policy saved in FILE instead of training one")
    args = p.parse_args()

    if args.play:
        policy, weights = load_policy(args.play)
    else:
        policy, weights, curve = train(args)
        if args.curve:
            np.savetxt(args.curve, curve, delimiter=",", fmt=["%d", "%.2f", "%d", "%.1f", "%.1f", "%.1f"],
                       header="generation,seconds,env_steps,best_ms,elite_ms,population_ms", comments="")
        if args.plot:
            plot(curve, args.plot, f"Cross-entropy method, linear policy, {pathlib.Path(args.map).name}",
                 args.threads)
        if args.policy:
            save_policy(args.policy, policy, weights)
            print(f"the policy is saved in {args.policy}")
    if args.connect:
        host, port = args.connect.rsplit(":", 1)
        with velsork.Client(host, int(port), timeout=120) as client:
            scores = play(client, policy, weights)
        print(f"against the server at {args.connect}:")
        for run, score in enumerate(scores, 1):
            print(f"run {run}: score {score}")
        print(f"mean score {sum(scores) / len(scores):.0f} ms per run")
    elif args.server:
        print("against the real server:")
        for line in play_against_server(args.server, args.map, policy, weights):
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
