"""The .pyi stubs beside the native modules name exactly what the modules define, with the
parameters the modules take."""

import ast
from pathlib import Path

import pytest

from zelkio import _native, cpp


@pytest.mark.parametrize("module", [cpp, _native], ids=["cpp", "_native"])
def test_stub_names_match_the_module(module):
    stub = Path(module.__file__).parent / f"{module.__name__.rsplit('.', 1)[1]}.pyi"
    tree = ast.parse(stub.read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.FunctionDef | ast.ClassDef)}
    defined = {name for name in vars(module) if not name.startswith("__")}
    assert stubbed == defined


def parameter_names(signature):
    """The parameter names of a pybind11 signature line "name(a: T, b: dict[K, V] = 1) -> R"."""
    inside = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    names, depth, start = [], 0, 0
    for at, char in enumerate(inside + ","):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            if inside[start:at].strip():
                names.append(inside[start:at].split(":")[0].split("=")[0].strip())
            start = at + 1
    return names


@pytest.mark.parametrize("module", [cpp, _native], ids=["cpp", "_native"])
def test_stub_parameters_match_the_module(module):
    stub = Path(module.__file__).parent / f"{module.__name__.rsplit('.', 1)[1]}.pyi"
    differ = []
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.ClassDef):
            owner = getattr(module, node.name)
            functions = [
                (f"{node.name}.{item.name}", getattr(owner, item.name), item)
                for item in node.body
                if isinstance(item, ast.FunctionDef)
            ]
        elif isinstance(node, ast.FunctionDef):
            functions = [(node.name, getattr(module, node.name), node)]
        else:
            continue
        for name, runtime, stubbed in functions:
            if isinstance(runtime, property):
                continue
            signature = (runtime.__doc__ or "").split("\n", 1)[0]
            if "(" not in signature or ") ->" not in signature:
                continue  # overloaded, or not a pybind11 function
            arguments = stubbed.args
            stub_names = [arg.arg for arg in [*arguments.posonlyargs, *arguments.args]]
            stub_names += [f"*{arguments.vararg.arg}"] if arguments.vararg else []
            stub_names += [arg.arg for arg in arguments.kwonlyargs]
            stub_names += [f"**{arguments.kwarg.arg}"] if arguments.kwarg else []
            if stub_names != parameter_names(signature):
                differ.append(f"{name}: stub {stub_names}, module {signature}")
    assert not differ
