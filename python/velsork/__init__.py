"""Velsork in Python: the game in-process, Gymnasium-style environments, the
protocol reader and a TCP client.

    import velsork
    game = velsork.Game("maps/default.json")
    env = velsork.Env("maps/default.json")
    vec = velsork.VectorEnv("maps/default.json", 8, threads=4)
    client = velsork.Client("127.0.0.1", 17676)

See docs/python.md.
"""

from ._velsork import (
    ACTION_COMMANDS,
    Control,
    EventMessage,
    GameError,
    InitMessage,
    MessageReader,
    ProtocolError,
    RunEndMessage,
    SeenCircle,
    SeenMartian,
    TelemetryMessage,
    parse,
    parse_message,
)
from .game import Game, seed_pair
from .env import ACTION_NAMES, Env, observation, observation_layout
from .vector_env import VectorEnv
from .client import Client
from .debug_writer import DebugWriter
from . import spaces

__all__ = [
    "ACTION_COMMANDS", "ACTION_NAMES", "Client", "Control", "DebugWriter", "Env", "EventMessage", "Game", "GameError",
    "InitMessage", "MessageReader", "ProtocolError", "RunEndMessage", "SeenCircle", "SeenMartian",
    "TelemetryMessage", "VectorEnv", "observation", "observation_layout", "parse", "parse_message",
    "seed_pair", "spaces",
]
