"""The package's own exceptions (beside the game's GameError and the
reader's ProtocolError), and the turn-taking of calls from several
threads."""

import functools


class ClosedError(RuntimeError):
    """A call on an environment after its close()."""


def one_call_at_a_time(method):
    """Runs the method under its object's `_lock` (a threading.Lock, so the
    method calls no other method that takes it), so that calls from several
    threads take turns, each one whole."""

    @functools.wraps(method)
    def serialised(self, *args, **kwargs):
        with self._lock:
            return method(self, *args, **kwargs)

    return serialised
