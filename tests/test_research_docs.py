"""The Examples blocks of the research functions run and show what they return."""

import doctest
import importlib

import pytest

MODULES = ["_transforms", "_weights", "_evaluation"]


@pytest.mark.parametrize("name", MODULES)
def test_examples_run(name):
    module = importlib.import_module(f"orvanta.research.{name}")
    result = doctest.testmod(module)
    assert result.attempted > 0 and result.failed == 0
