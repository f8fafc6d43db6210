"""The core's folders are layers, and every include points down.

A folder may include its own files and those of lower layers only; folders
that share a layer (growth, prediction and the model format; the two
facades; the two bindings) know nothing of each other. Adding a folder means
giving it a layer here.
"""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"

LAYERS = {
    "base": 0,
    "growth": 1,
    "prediction": 1,
    "format": 1,
    "forest": 2,
    "quelm": 3,
    "estimators": 3,
    "bindings": 4,
    "sklearn_bindings": 4,
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def project_includes(path):
    """The folders of the project's own headers that `path` includes."""
    return [name.split("/")[0] for name in INCLUDE.findall(path.read_text()) if "/" in name]


def may_include(folder, target):
    return target == folder or LAYERS[target] < LAYERS[folder]


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def test_every_folder_has_a_layer():
    folders = {p.relative_to(SRC).parts[0] for p in sources()}
    assert folders == set(LAYERS), "folders without a layer, or layers without a folder"


def test_every_include_points_down():
    climbing = []
    for path in sources():
        folder = path.relative_to(SRC).parts[0]
        for target in project_includes(path):
            assert target in LAYERS, f"{path.relative_to(SRC)} includes from an unknown folder {target}"
            if not may_include(folder, target):
                climbing.append(f"{path.relative_to(SRC)} -> {target}")
    assert climbing == []


@pytest.mark.parametrize(
    "folder, target, allowed",
    [
        ("growth", "base", True),
        ("growth", "growth", True),
        ("base", "growth", False),
        ("growth", "prediction", False),
        ("format", "growth", False),
        ("quelm", "estimators", False),
        ("bindings", "sklearn_bindings", False),
        ("forest", "quelm", False),
        ("sklearn_bindings", "estimators", True),
    ],
)
def test_the_rule_itself(folder, target, allowed):
    # The check above is only as good as this rule: siblings and upward
    # arrows are refused, downward ones and a folder's own allowed.
    assert may_include(folder, target) is allowed


def test_an_upward_include_is_found(tmp_path):
    header = tmp_path / "x.h"
    header.write_text('#pragma once\n#include <vector>\n#  include "quelm/decision_tree.h"\n#include "base/data.h"\n')
    assert project_includes(header) == ["quelm", "base"]
    assert [t for t in project_includes(header) if not may_include("forest", t)] == ["quelm"]
