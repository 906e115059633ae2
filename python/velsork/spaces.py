"""The environments' spaces: Gymnasium's when the gymnasium package can be
imported, otherwise two small classes with the same fields and the same
`sample`, `contains` and `seed`."""

import numpy as np

try:
    import gymnasium as _gymnasium
except ImportError:  # the package works without it
    _gymnasium = None

HAVE_GYMNASIUM = _gymnasium is not None


class _Space:
    def __init__(self, shape, dtype, seed=None):
        self.shape = shape
        self.dtype = np.dtype(dtype)
        self._np_random = np.random.default_rng(seed)

    @property
    def np_random(self):
        return self._np_random

    def seed(self, seed=None):
        self._np_random = np.random.default_rng(seed)
        return [seed]

    def __contains__(self, x):
        return self.contains(x)


class Discrete(_Space):
    """The integers start .. start + n - 1."""

    def __init__(self, n, seed=None, start=0):
        super().__init__((), np.int64, seed)
        self.n = np.int64(n)
        self.start = np.int64(start)

    def sample(self):
        return np.int64(self.start + self._np_random.integers(self.n))

    def contains(self, x):
        if isinstance(x, (bool, np.bool_)):
            return False
        if isinstance(x, (int, np.integer)):
            value = int(x)
        elif isinstance(x, np.ndarray) and x.shape == () and np.issubdtype(x.dtype, np.integer):
            value = int(x)
        else:
            return False
        return int(self.start) <= value < int(self.start + self.n)

    def __repr__(self):
        return f"Discrete({self.n})"

    def __eq__(self, other):
        return isinstance(other, Discrete) and self.n == other.n and self.start == other.start


class Box(_Space):
    """Arrays of `shape` and `dtype` with low <= x <= high elementwise
    (bounds may be infinite)."""

    def __init__(self, low, high, shape=None, dtype=np.float32, seed=None):
        low = np.asarray(low, dtype=dtype)
        high = np.asarray(high, dtype=dtype)
        shape = tuple(shape) if shape is not None else low.shape
        super().__init__(shape, dtype, seed)
        self.low = np.broadcast_to(low, shape).copy()
        self.high = np.broadcast_to(high, shape).copy()

    def sample(self):
        low, high = self.low.astype(np.float64), self.high.astype(np.float64)
        out = np.empty(self.shape)
        both = np.isfinite(low) & np.isfinite(high)
        below = np.isfinite(high) & ~np.isfinite(low)
        above = np.isfinite(low) & ~np.isfinite(high)
        neither = ~np.isfinite(low) & ~np.isfinite(high)
        out[both] = self._np_random.uniform(low[both], high[both])
        out[below] = high[below] - self._np_random.exponential(size=below.sum())
        out[above] = low[above] + self._np_random.exponential(size=above.sum())
        out[neither] = self._np_random.normal(size=neither.sum())
        return out.astype(self.dtype)

    def contains(self, x):
        if not isinstance(x, np.ndarray):
            return False
        return (x.shape == self.shape and np.can_cast(x.dtype, self.dtype)
                and bool(np.all(x >= self.low)) and bool(np.all(x <= self.high)))

    def __repr__(self):
        return f"Box({self.shape}, {self.dtype})"

    def __eq__(self, other):
        return (isinstance(other, Box) and self.shape == other.shape and self.dtype == other.dtype
                and np.array_equal(self.low, other.low) and np.array_equal(self.high, other.high))


class MultiDiscrete(_Space):
    """Integer arrays x with start <= x < start + nvec elementwise."""

    def __init__(self, nvec, dtype=np.int64, seed=None, start=None):
        self.nvec = np.asarray(nvec, dtype=dtype)
        self.start = np.zeros_like(self.nvec) if start is None else np.asarray(start, dtype=dtype)
        super().__init__(self.nvec.shape, dtype, seed)

    def sample(self):
        return (self.start + self._np_random.integers(self.nvec)).astype(self.dtype)

    def contains(self, x):
        if not isinstance(x, np.ndarray) or x.shape != self.shape or x.dtype.kind not in "iu":
            return False
        return bool(np.all(x >= self.start)) and bool(np.all(x < self.start + self.nvec))

    def __repr__(self):
        return f"MultiDiscrete({self.nvec})"

    def __eq__(self, other):
        return (isinstance(other, MultiDiscrete) and np.array_equal(self.nvec, other.nvec)
                and np.array_equal(self.start, other.start))


if HAVE_GYMNASIUM:
    Discrete = _gymnasium.spaces.Discrete  # noqa: F811
    Box = _gymnasium.spaces.Box  # noqa: F811
    MultiDiscrete = _gymnasium.spaces.MultiDiscrete  # noqa: F811
