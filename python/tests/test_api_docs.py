"""Every public name of the package has a docstring and type hints."""

from __future__ import annotations

import inspect

import quillbeam
from quillbeam import sim


def public_callables():
    for module in (quillbeam, sim):
        for name in module.__all__:
            obj = getattr(module, name)
            if inspect.isclass(obj):
                yield "%s.%s" % (module.__name__, name), obj
                for attr, member in vars(obj).items():
                    if attr.startswith("_") or attr in getattr(obj, "_fields", ()):
                        continue
                    if inspect.isfunction(member) or isinstance(member, property):
                        yield "%s.%s.%s" % (module.__name__, name, attr), member
            elif inspect.isfunction(obj):
                yield "%s.%s" % (module.__name__, name), obj


def test_docstrings_and_type_hints():
    missing = []
    for name, obj in public_callables():
        if not inspect.getdoc(obj):
            missing.append(name + ": no docstring")
        fn = obj.fget if isinstance(obj, property) else obj
        if inspect.isfunction(fn):
            sig = inspect.signature(fn)
            unhinted = [p for p in sig.parameters.values() if p.name != "self" and p.annotation is p.empty]
            if unhinted or sig.return_annotation is sig.empty:
                missing.append(name + ": no type hints")
    assert missing == []
