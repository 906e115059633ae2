"""The package's own exceptions (beside the game's GameError and the
reader's ProtocolError)."""


class ClosedError(RuntimeError):
    """A call on an environment after its close()."""
