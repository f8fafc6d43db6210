"""The demo runs from a clean interpreter and shows a real tree and both accuracies."""
import os
import re

from conftest import REPO, run_ok

SEP = "=" * 29


def test_demo_prints_the_tree_and_both_accuracies():
    demo = os.path.join(REPO, "examples", "demo.py")
    out = run_ok(f"import runpy\nrunpy.run_path({demo!r}, run_name='__main__')")
    lines = out.splitlines()
    tree_text = lines[lines.index(SEP):len(lines) - lines[::-1].index(SEP)]
    assert tree_text.count(SEP) >= 4  # at least three nodes and the closing separator
    assert "n_samples: 100" in tree_text
    tree_accuracy = float(re.search(r"accuracy of the tree: +([0-9.]+)$", out, re.M).group(1))
    forest_accuracy = float(re.search(r"accuracy of a forest \(50 trees\): +([0-9.]+)$", out, re.M).group(1))
    assert tree_accuracy >= 0.85
    assert forest_accuracy >= 0.85
