"""Helpers of the typing tests: mypy --strict in a subprocess, the marked
lines of a file of wrong uses, and the members a stub declares or a pybind11
class has."""
import ast
import builtins
import os
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

MYPY_ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")
# "# expect: CODE EXCEPTION": mypy reports CODE on the line, and running the
# line raises EXCEPTION, a builtin ("-" where only the checker sees it).
EXPECT = re.compile(r"# expect: (?P<code>[a-z-]+) (?P<raises>\w+|-)$")

# Not part of a module's interface: the module and class plumbing that every
# object or every pybind11 type has. __slotnames__ is copyreg's cache, added
# to a class once it has been pickled with protocol 0 or 1.
PLUMBING = {"__module__", "__doc__", "__entries", "__slotnames__"}


def marked_lines(path):
    """{line number: (error code, exception name or "-", the code on the line)}."""
    marks = {}
    for number, line in enumerate(Path(path).read_text().splitlines(), start=1):
        match = EXPECT.search(line)
        if match:
            marks[number] = (match["code"], match["raises"], line.split("  # expect:")[0])
    return marks


def run_mypy(args, checked, cache, mypypath=None, cwd=None):
    """mypy --strict on `args`; returns the process and {line: {codes}}.

    Every error must be in the file named `checked`, unless that is None.
    """
    env = {key: value for key, value in os.environ.items() if key != "MYPYPATH"}
    if mypypath:
        env["MYPYPATH"] = os.pathsep.join(str(path) for path in mypypath)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes", "--no-pretty",
         "--no-color-output", "--cache-dir", str(cache), *map(str, args)],
        capture_output=True, text=True, timeout=300, env=env, cwd=cwd,
    )
    errors = {}
    for line in result.stdout.splitlines():
        match = MYPY_ERROR.match(line)
        if match:
            assert checked is None or Path(match["file"]).name == checked, f"error outside the checked file: {line}"
            errors.setdefault(int(match["line"]), set()).add(match["code"])
    return result, errors


def marked_statement(path, marks, line):
    """Runs the file's unmarked statements; returns the compiled statement on
    the marked `line` and the namespace to run it in."""
    module = ast.parse(Path(path).read_text())
    namespace = {"__name__": Path(path).stem}
    target = None
    for statement in module.body:
        if statement.lineno in marks:
            if statement.lineno == line:
                target = statement
            continue
        exec(compile(ast.Module([statement], []), str(path), "exec"), namespace)
    assert target is not None
    return compile(ast.Module([target], []), str(path), "exec"), namespace


def stub_declarations(path):
    """(top-level names, {class name: member names}) declared by a stub file.
    A private type alias of the stub is not a declaration of the module."""
    tree = ast.parse(Path(path).read_text())
    classes = {}
    top_level = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top_level.add(node.name)
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    names.add(item.target.id)
                elif isinstance(item, ast.Assign):
                    names.update(t.id for t in item.targets if isinstance(t, ast.Name))
            classes[node.name] = names
        elif isinstance(node, ast.Assign) and all(isinstance(t, ast.Name) and t.id.startswith("_")
                                                  for t in node.targets):
            continue
        elif isinstance(node, (ast.FunctionDef, ast.AnnAssign, ast.Assign)):
            top_level.add(getattr(node, "name", None) or ast.unparse(node))
    return top_level, classes


def runtime_members(cls):
    """The members a pybind11 class defines over those every pybind11 object has."""
    base = cls.__mro__[1]
    assert base.__name__ == "pybind11_object" and cls.__mro__[2:] == (object,)
    names = set(dir(cls)) - set(dir(base))
    # Special methods the class defines over those of object. A slot wrapper
    # is pybind11's default __init__ of a class without a constructor, which
    # only raises.
    names |= {name for name, value in vars(cls).items()
              if name in dir(base) and not isinstance(value, types.WrapperDescriptorType)}
    return {name for name in names if name not in PLUMBING and not name.startswith("_pybind11_")}


def unexpected_errors(errors, marks):
    """mypy's errors on lines not marked as mistakes."""
    return {line: codes for line, codes in errors.items() if line not in marks}


def check_marked_line_fails(path, marks, line):
    """Runs the file's unmarked statements, then the one marked line, which
    must raise the exception it is marked with (or nothing, marked "-")."""
    code, namespace = marked_statement(path, marks, line)
    raises = marks[line][1]
    if raises == "-":
        exec(code, namespace)
    else:
        with pytest.raises(getattr(builtins, raises)):
            exec(code, namespace)
