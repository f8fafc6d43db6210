"""print_tree: the text that reaches the process's standard output, byte for byte."""
import math

import pytest

from conftest import X4, Y4, run_python

SEP = "=" * 29

TREE4_TEXT = f"""{SEP}
node id: 0
parent id: -1
criterion: 0.5
n_samples: 4
is leaf: 0
is left: 0
feature: 0
threshold: 2.5
left child id: 1
right child id: 2
value: [ 2 2 ]
{SEP}
node id: 1
parent id: 0
criterion: 0
n_samples: 2
is leaf: 1
is left: 1
value: [ 2 0 ]
{SEP}
node id: 2
parent id: 0
criterion: 0
n_samples: 2
is leaf: 1
is left: 0
value: [ 0 2 ]
{SEP}
"""


def printed(setup, call="c.print_tree()"):
    """Standard output and standard error of a fresh interpreter that runs setup, then call."""
    proc = run_python(f"import quelm\nfrom quelm import *\n{setup}\n{call}\n")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


GROW4 = f"c = DecisionTreeClassifier()\nc.build_tree({X4!r}, {Y4!r})"


def test_three_node_tree():
    assert printed(GROW4) == TREE4_TEXT


def test_single_leaf_tree_prints_nine_lines():
    setup = "c = DecisionTreeClassifier(max_depth=0)\nc.build_tree([[1.0], [2.0], [3.0]], [0, 2, 2])"
    lines = printed(setup).split("\n")
    assert lines == [SEP, "node id: 0", "parent id: -1", "criterion: 0.444444", "n_samples: 3", "is leaf: 1",
                     "is left: 0", "value: [ 1 0 2 ]", SEP, ""]


def test_built_tree_without_nodes_prints_the_separator_alone():
    assert printed(GROW4 + "\nc.tree.nodes = []") == SEP + "\n"


def test_unbuilt_tree_raises_and_prints_nothing():
    proc = run_python("""
import sys
import quelm
try:
    quelm.DecisionTreeClassifier().print_tree()
except RuntimeError as e:
    sys.stderr.write(str(e))
""")
    assert proc.returncode == 0
    assert proc.stdout == ""
    assert proc.stderr == "Decision tree must be built before it can be printed."


def test_leaf_prints_no_split_lines_whatever_its_fields_hold():
    setup = GROW4 + """
leaf = c.tree.nodes[1]
leaf.split_feature = 7
leaf.threshold = 0.25
leaf.left_child_id = 8
leaf.right_child_id = 9
"""
    assert printed(setup) == TREE4_TEXT


def test_edited_fields_are_printed_as_they_are():
    setup = GROW4 + """
root, left, right = c.tree.nodes
root.is_leaf = True
left.is_leaf = False
left.parent_id = -7
left.split_feature = 12
left.threshold = -0.5
left.left_child_id = -1
left.right_child_id = 2147483647
left.n_samples = -3
left.value = []
right.value = [0, -1, 2147483647, -2147483648]
"""
    blocks = printed(setup).split(SEP + "\n")
    assert blocks[0] == ""
    assert blocks[1] == ("node id: 0\nparent id: -1\ncriterion: 0.5\nn_samples: 4\nis leaf: 1\nis left: 0\n"
                         "value: [ 2 2 ]\n")
    assert blocks[2] == ("node id: 1\nparent id: -7\ncriterion: 0\nn_samples: -3\nis leaf: 0\nis left: 1\n"
                         "feature: 12\nthreshold: -0.5\nleft child id: -1\nright child id: 2147483647\n"
                         "value: [ ]\n")
    assert blocks[3].endswith("value: [ 0 -1 2147483647 -2147483648 ]\n")
    assert blocks[4:] == [""]


# The default formatting of a C++ output stream: six significant digits,
# exponent form below 1e-4 and from 1e6 on.
NUMBER_FORMS = [
    (0.5, "0.5"),
    (0.0, "0"),
    (-0.0, "-0"),
    (0.4444444, "0.444444"),
    (0.1234567, "0.123457"),
    (2.5, "2.5"),
    (-3.25, "-3.25"),
    (0.0001, "0.0001"),
    (0.00001, "1e-05"),
    (123456.0, "123456"),
    (999999.4, "999999"),
    (999999.5, "1e+06"),
    (1234567.0, "1.23457e+06"),
    (1e300, "1e+300"),
    (5e-324, "4.94066e-324"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
    (math.nan, "nan"),
]


@pytest.mark.parametrize("number, text", NUMBER_FORMS, ids=[t for _, t in NUMBER_FORMS])
def test_doubles_print_in_the_stream_default_format(number, text):
    setup = GROW4 + f"\nc.tree.nodes[0].impurity = float({str(number)!r})\nc.tree.nodes[0].threshold = float({str(number)!r})"
    lines = printed(setup).split("\n")
    assert lines[3] == f"criterion: {text}"
    assert lines[8] == f"threshold: {text}"


def test_grown_tree_prints_every_node_in_id_order():
    # A deeper tree: every block must show its node's fields.
    setup = """
import random
rng = random.Random(5)
X = [[rng.uniform(0.0, 10.0) for _ in range(3)] for _ in range(60)]
y = [rng.randrange(3) for _ in range(60)]
c = DecisionTreeClassifier(max_depth=4)
c.build_tree(X, y)
for n in c.tree.nodes:
    print(repr((n.parent_id, n.left_child_id, n.right_child_id, n.is_leaf, n.impurity, n.split_feature,
                n.threshold, n.n_samples, n.value)))
print("--")
"""
    out = printed(setup)
    listing, text = out.split("--\n")
    nodes = [eval(line) for line in listing.splitlines()]
    assert len(nodes) > 10
    expected = []
    for node_id, (parent, left, right, is_leaf, impurity, feature, threshold, n_samples, value) in enumerate(nodes):
        block = [SEP, f"node id: {node_id}", f"parent id: {parent}", f"criterion: {impurity:g}",
                 f"n_samples: {n_samples}", f"is leaf: {int(is_leaf)}",
                 f"is left: {int(node_id > 0 and nodes[parent][1] == node_id)}"]
        if not is_leaf:
            block += [f"feature: {feature}", f"threshold: {threshold:g}", f"left child id: {left}",
                      f"right child id: {right}"]
        block.append("value: [ " + "".join(f"{v} " for v in value) + "]")
        expected += block
    expected.append(SEP)
    assert text == "\n".join(expected) + "\n"


def test_redirecting_python_stdout_does_not_capture_the_text():
    out = printed(GROW4, """
import contextlib, io, sys
print("before", flush=True)
buffer = io.StringIO()
with contextlib.redirect_stdout(buffer):
    c.print_tree()
sys.stdout = io.StringIO()
c.print_tree()
captured_by_assignment = sys.stdout.getvalue()
sys.stdout = sys.__stdout__
print("captured", len(buffer.getvalue()), len(captured_by_assignment))
""")
    assert out == "before\n" + TREE4_TEXT + TREE4_TEXT + "captured 0 0\n"


WRITE_FAILED = "The decision tree could not be written to the output."
# Ways for standard output to refuse writes for a while: its descriptor
# closed, or pointed at a device that is always full.
BREAK_OUTPUT = {
    "closed descriptor": "os.close(1)",
    "full device": "os.dup2(os.open('/dev/full', os.O_WRONLY), 1)",
}


@pytest.mark.parametrize("how", BREAK_OUTPUT)
def test_failed_write_raises_oserror_and_later_prints_work(how):
    proc = run_python(f"""
import os, sys
import quelm
from quelm import *
{GROW4}
saved = os.dup(1)
{BREAK_OUTPUT[how]}
for attempt in range(2):
    try:
        c.print_tree()
    except OSError as e:
        sys.stderr.write(f"{{type(e).__name__}}: {{e}}\\n")
os.dup2(saved, 1)
c.print_tree()
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == f"OSError: {WRITE_FAILED}\n" * 2
    assert proc.stdout == TREE4_TEXT
