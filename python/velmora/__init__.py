"""velmora: a multi-threaded coroutine runtime for free-threaded CPython."""

from velmora import _velmora

__version__ = _velmora.__version__
