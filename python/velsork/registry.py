"""Environment ids: velsork.make("velsork/Default-v0") and the ids of the
bundled maps, registered with gymnasium too when it can be imported."""

import dataclasses
import importlib
import re

from .maps import bundled_map_path, bundled_maps


@dataclasses.dataclass(frozen=True)
class Registration:
    """What make() built an environment from: its id, the entry point
    ("module:Class"), the step limit (None: a run ends by the game's own
    time limit) and the constructor's keyword arguments."""

    id: str
    entry_point: str
    max_episode_steps: int = None
    kwargs: dict = dataclasses.field(default_factory=dict)

    def make(self, **kwargs):
        return make(self.id, **kwargs)


registry = {}


def register(id, entry_point, max_episode_steps=None, **kwargs):
    """Registers an id; make(id, **more) builds entry_point(**kwargs, **more)."""
    registry[id] = Registration(id, entry_point, max_episode_steps, dict(kwargs))


def make(id, **kwargs):
    """The environment registered as `id`, with `kwargs` over the
    registered arguments, carrying in `registration` the entry it was made
    from, with the arguments it was given. Ids of the bundled maps: velsork/Default-v0 (maps/default.json), velsork/Boulders-v0,
    ... and velsork/DefaultVector-v0 ... for a VectorEnv (num_envs=...)."""
    if id not in registry:
        raise KeyError(f"no environment {id!r}: registered are {', '.join(sorted(registry))}")
    entry = registry[id]
    module, name = entry.entry_point.split(":")
    factory = getattr(importlib.import_module(module), name)
    arguments = {**entry.kwargs, **kwargs}
    if "num_envs" in arguments:
        arguments["n"] = arguments.pop("num_envs")
    env = factory(**arguments)
    env.registration = dataclasses.replace(entry, kwargs=arguments)
    return env


def env_id(map_name, vector=False):
    words = "".join(part.capitalize() for part in re.split(r"[-_ ]+", map_name))
    return f"velsork/{words}{'Vector' if vector else ''}-v0"


def register_bundled_maps():
    for name in bundled_maps():
        register(env_id(name), "velsork.env:Env", map_path=bundled_map_path(name))
        register(env_id(name, vector=True), "velsork.vector_env:VectorEnv", map_path=bundled_map_path(name))
    try:
        import gymnasium
    except ImportError:
        return
    for name in bundled_maps():
        if env_id(name) not in gymnasium.registry:
            gymnasium.register(env_id(name), entry_point="velsork.env:Env",
                               kwargs={"map_path": bundled_map_path(name)})
