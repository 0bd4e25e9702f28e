"""Memoryviews that a send holds across its waits.

Free-threaded CPython 3.13 counts the views of a buffer in a plain integer.
A view that another thread drops is freed later by the thread that made it
(when it merges the references other threads dropped), and that decrement
can land while the sending task, resumed meanwhile on another worker, makes
a new slice of the same buffer: the count goes wrong, the buffer is
released under the live view, and the next slice raises "operation
forbidden on released memoryview object" (over a bytearray, the array could
even be resized under a send in progress). Plain threads that hand a
generator around show it too, without velmora.

So a send keeps one view for its whole length, makes each slice and drops
it within one step (no await between), and releases the view on the thread
that finishes with it: nothing of the buffer is left for a thread to free
later."""

from __future__ import annotations


def release_view(view: memoryview) -> None:
    """Releases a view made for a send, now and on this thread."""
    try:
        view.release()
    except BufferError:
        pass  # a buffer of it is still held: it is released with that
