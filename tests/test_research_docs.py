"""The Examples blocks of the research functions run and show what they return."""

import doctest
import importlib
import re

import pytest

MODULES = ["_transforms", "_weights", "_evaluation"]


@pytest.mark.parametrize("name", MODULES)
def test_examples_run(name):
    module = importlib.import_module(f"orvanta.research.{name}")
    result = doctest.testmod(module)
    assert result.attempted > 0 and result.failed == 0


def test_kernel_stub_names_every_function_and_its_arguments():
    import ast
    from pathlib import Path

    from orvanta.research import _factor_kernels

    stub = Path(_factor_kernels.__file__).parent / "_factor_kernels.pyi"
    declared = {
        node.name: [a.arg for a in node.args.args]
        for node in ast.parse(stub.read_text()).body
        if isinstance(node, ast.FunctionDef)
    }
    functions = {n for n in dir(_factor_kernels) if callable(getattr(_factor_kernels, n))}
    assert set(declared) == functions
    for name, args in declared.items():
        # nanobind signatures read "name(values: ..., universe: ... | None, ...)".
        signature = getattr(_factor_kernels, name).__doc__.splitlines()[0]
        assert re.findall(r"(\w+):", signature.split("(", 1)[1]) == args, name
