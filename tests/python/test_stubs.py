"""The type stubs say what the module has: every class, function and member of one is in the
other."""
import ast
import os

import d88

STUBS = os.path.join(os.path.dirname(d88.__file__), "d88.pyi")


def stubbed():
    tree = ast.parse(open(STUBS, encoding="utf-8").read())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body
                                if isinstance(n, ast.FunctionDef) and n.name != "__init__"}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
    return names


def test_the_stubs_beside_the_module_name_all_it_has():
    stubs = stubbed()
    public = {n for n in dir(d88) if not n.startswith("_")}
    assert public == set(stubs)
    for name, members in stubs.items():
        if members is None:
            continue
        cls = getattr(d88, name)
        has = {m for m in vars(cls) if not m.startswith("_") or m in ("__enter__", "__exit__",
                                                                      "__len__", "__getitem__",
                                                                      "__iter__")}
        assert has == members, name


def test_everything_has_a_docstring():
    for name in dir(d88):
        if name.startswith("_"):
            continue
        assert getattr(d88, name).__doc__, name
