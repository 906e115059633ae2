"""Velsork in Python: the game in-process, Gymnasium-style environments, the
protocol reader and a TCP client.

    import velsork
    game = velsork.Game("maps/default.json")
    env = velsork.Env("maps/default.json")
    vec = velsork.VectorEnv("maps/default.json", 8, threads=4)
    env = velsork.make("velsork/Default-v0")
    client = velsork.Client("127.0.0.1", 17676)

See docs/python.md.
"""

from ._velsork import (
    __version__,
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
from .errors import ClosedError
from .game import Game, seed_pair
from .maps import Map, bundled_maps, generate_map
from .env import ACTION_NAMES, Env, observation, observation_layout
from .vector_env import VectorEnv
from .client import Client
from .debug_writer import DebugWriter
from .registry import Registration, make, register, register_bundled_maps, registry
from . import spaces

register_bundled_maps()

__all__ = [
    "ACTION_COMMANDS", "ACTION_NAMES", "Client", "ClosedError", "Control", "DebugWriter", "Env", "EventMessage",
    "Game", "GameError", "InitMessage", "Map", "MessageReader", "ProtocolError", "Registration", "RunEndMessage",
    "SeenCircle", "SeenMartian", "TelemetryMessage", "VectorEnv", "__version__", "bundled_maps", "generate_map",
    "make", "observation", "observation_layout", "parse", "parse_message", "register", "registry", "seed_pair",
    "spaces",
]
