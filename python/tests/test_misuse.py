"""The package under careless and hostile use: calls out of order or out of
range, objects shared by threads, values of the wrong type. What once
killed the interpreter runs in a child process, so that a crash fails the
test instead of ending the test run."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velsork

from conftest import BUILD_DIR, map_path

# Each snippet ends by printing the name of the exception it met, or "ok".
CRASHES = {
    "Env.render before reset": ("velsork.Env(MAP, render_mode='rgb_array').render()", "RuntimeError"),
    "the core's render before reset": (
        "velsork._velsork._EnvCore((velsork.Map.load(MAP)._world, (1, 2), 0, 0), 4, 4, 4, (1.0, 1.0, 1.0), False)"
        ".render()", "RuntimeError"),
    "VectorEnv.telemetry past the end": ("v = velsork.VectorEnv(MAP, 2); v.reset(); v.telemetry(2)", "IndexError"),
    "VectorEnv.telemetry below 0": ("v = velsork.VectorEnv(MAP, 2); v.reset(); v.telemetry(-1)", "IndexError"),
    "VectorEnv.telemetry of a huge index": ("v = velsork.VectorEnv(MAP, 2); v.reset(); v.telemetry(2**40)",
                                            "IndexError"),
    "the object slots overflow the size": ("velsork.Env(MAP, objects=306783379)", "ValueError"),
    "the vector's object slots overflow": ("velsork.VectorEnv(MAP, 2, objects=306783379)", "ValueError"),
    "observation with overflowing slots": (
        "t = velsork.Game(MAP).step(b'')\n"
        "velsork.observation(velsork.parse(t)[-1], objects=306783379)", "ValueError"),
    "the core's bounds with negative slots": ("velsork._velsork.observation_bounds(-5, 0, 0, (1.0, 1.0, 1.0))",
                                              "ValueError"),
}

# Several threads on one object at once: every call must take its turn.
THREADED = {
    "VectorEnv": """
        env = velsork.VectorEnv(MAP, 6, threads=3, seed=1)
        env.reset()
        def work(k):
            for i in range(150):
                if i % 37 == 0:
                    env.reset()
                env.step(np.full(6, (i + k) % 9))
                env.telemetry(i % 6)
    """,
    "Env": """
        env = velsork.Env(MAP, seed=1, render_mode="rgb_array")
        env.reset()
        def work(k):
            for i in range(2000):
                try:
                    env.step((i + k) % 9)
                except RuntimeError:  # another thread ended the episode
                    env.reset()
                if i % 500 == 0:
                    env.render()
    """,
    "Game": """
        game = velsork.Game(MAP, seed=1)
        game.step(b"")
        def work(k):
            for i in range(300):
                game.step(b"a;" if (i + k) % 3 else b"")
                game.result_lines
                if i % 100 == 0:
                    game.render()
    """,
}


def run_child(body, timeout=60):
    code = "import sys, threading\nimport numpy as np\nimport velsork\n" + f"MAP = {map_path('martians.json')!r}\n"
    code += textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")})


@pytest.mark.parametrize("case", CRASHES)
def test_calls_out_of_order_or_range_raise_instead_of_crashing(case):
    snippet, expected = CRASHES[case]
    r = run_child(f"try:\n{textwrap.indent(snippet, '    ')}\n    print('ok')\n"
                  "except Exception as fault:\n    print(type(fault).__name__, fault)\n")
    assert r.returncode == 0, f"the child died ({r.returncode}): {r.stderr[-2000:]}"
    assert r.stdout.split()[0] == expected, r.stdout


@pytest.mark.parametrize("kind", THREADED)
def test_one_object_used_by_several_threads_at_once_never_crashes(kind):
    r = run_child(textwrap.dedent(THREADED[kind]) + textwrap.dedent("""
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("ok")
    """))
    assert r.returncode == 0 and r.stdout == "ok\n", f"the child ended with {r.returncode}: {r.stderr[-2000:]}"


def env(event_map):
    return velsork.Env(event_map, render_mode="rgb_array")


def vector(event_map):
    return velsork.VectorEnv(event_map, 3, render_mode="rgb_array")


def closed(make):
    def opened(event_map):
        e = make(event_map)
        e.reset()
        e.close()
        e.close()  # closing twice is harmless
        return e
    return opened


MISUSE = [
    # (what, make the object, the call, exception, message)
    ("Env step before reset", env, lambda e: e.step(0), RuntimeError, "before the first reset"),
    ("VectorEnv step before reset", vector, lambda e: e.step(np.zeros(3, int)), RuntimeError,
     "before the first reset"),
    ("VectorEnv partial first reset", vector, lambda e: e.reset(options={"reset_mask": np.array([1, 0, 1], bool)}),
     RuntimeError, "first reset must reset every"),
    ("Env render before reset", env, lambda e: e.render(), RuntimeError, "before the first reset"),
    ("Env step after close", closed(env), lambda e: e.step(0), velsork.ClosedError, "closed"),
    ("Env reset after close", closed(env), lambda e: e.reset(), velsork.ClosedError, "closed"),
    ("Env render after close", closed(env), lambda e: e.render(), velsork.ClosedError, "closed"),
    ("Env result lines after close", closed(env), lambda e: e.result_lines, velsork.ClosedError, "closed"),
    ("VectorEnv step after close", closed(vector), lambda e: e.step(np.zeros(3, int)), velsork.ClosedError,
     "closed"),
    ("VectorEnv reset after close", closed(vector), lambda e: e.reset(), velsork.ClosedError, "closed"),
    ("VectorEnv telemetry after close", closed(vector), lambda e: e.telemetry(0), velsork.ClosedError, "closed"),
    ("VectorEnv render after close", closed(vector), lambda e: e.render(), velsork.ClosedError, "closed"),
    ("a float action", env, lambda e: (e.reset(), e.step(3.0)), TypeError, "an action is an integer"),
    ("a bool action", env, lambda e: (e.reset(), e.step(True)), TypeError, "an action is an integer"),
    ("a numpy bool action", env, lambda e: (e.reset(), e.step(np.bool_(True))), TypeError, "an action is an integer"),
    ("a numpy float action", env, lambda e: (e.reset(), e.step(np.float64(1))), TypeError, "an action is an integer"),
    ("a text action", env, lambda e: (e.reset(), e.step("1")), TypeError, "an action is an integer"),
    ("an action out of range", env, lambda e: (e.reset(), e.step(-1)), ValueError, "0 .. 8, not -1"),
    ("float actions", vector, lambda e: (e.reset(), e.step(np.full(3, 3.0))), TypeError, "integers"),
    ("bool actions", vector, lambda e: (e.reset(), e.step(np.ones(3, bool))), TypeError, "integers"),
    ("too few actions", vector, lambda e: (e.reset(), e.step(np.zeros(2, int))), ValueError, r"shape \(3,\)"),
    ("an unknown reset option", env, lambda e: e.reset(options={"runs": 1}), ValueError, "reset options"),
    ("a run index of the wrong type", env, lambda e: e.reset(options={"run": 1.0}), TypeError, "whole number"),
    ("too few seeds", vector, lambda e: e.reset(seed=[1, 2]), ValueError, "one seed per environment"),
    ("a bad render mode", lambda m: velsork.Env(m, render_mode="human"), None, ValueError, "not supported"),
]


@pytest.mark.parametrize("what,make,call,error,message", MISUSE, ids=[m[0] for m in MISUSE])
def test_misuse_gets_a_clear_error(event_map, what, make, call, error, message):
    with pytest.raises(error, match=message):
        subject = make(event_map)
        call(subject)


def test_parse_takes_time_in_proportion_to_its_input():
    # 20 MB of short messages: a reader that moves the rest of its buffer
    # for every message takes minutes on it, a linear one about a second.
    message = velsork._velsork._formatter.event("B", 1_234_000_000)
    data = message * (20_000_000 // len(message))
    r = run_child(f"""
        records = velsork.parse({message!r} * {20_000_000 // len(message)})
        print(len(records), records[-1].kind)
    """, timeout=30)
    assert r.returncode == 0 and r.stdout.split() == [str(len(data) // len(message)), "B"], r.stderr
