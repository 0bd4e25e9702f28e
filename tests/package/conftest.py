"""Fixtures of the package tests."""

import pytest


@pytest.fixture(autouse=True)
def _runtime(rt):
    """Registers the shared runtime before velmora.run() is used."""
    return rt
