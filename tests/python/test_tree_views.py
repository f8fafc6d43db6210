"""Node and DecisionTree: views of a classifier's tree, read and edited from Python."""
import gc
import re

import numpy as np
import pytest

import quelm
from quelm import DecisionTree, DecisionTreeClassifier, Node

from conftest import NODE_FIELDS, X4, Y4, grown, run_ok, snapshot

NOT_BUILT = "Decision tree must be built with BuildTree method before predictions can be made."


@pytest.mark.parametrize("cls", [Node, DecisionTree], ids=lambda c: c.__name__)
def test_no_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"quelm.{cls.__name__}: No constructor defined!"


def test_properties_in_order_and_nothing_else():
    def members(cls):
        return [name for name in vars(cls) if not name.startswith("_")]
    assert members(Node) == list(NODE_FIELDS)
    assert all(isinstance(vars(Node)[name], property) for name in NODE_FIELDS)
    assert members(DecisionTree) == ["nodes"]


def test_nodes_signatures_name_their_types():
    assert re.fullmatch(r"\(arg0: quelm\.DecisionTree\) -> [Ll]ist\[quelm\.Node\]", DecisionTree.nodes.fget.__doc__.strip())
    assert re.fullmatch(r"\(arg0: quelm\.DecisionTree, arg1: .*\[quelm\.Node\]\) -> None",
                        DecisionTree.nodes.fset.__doc__.strip())


def test_unbound_fields_are_absent(tree4):
    node = tree4.tree.nodes[0]
    assert not hasattr(node, "is_left")
    assert not hasattr(tree4.tree, "is_built")


@pytest.mark.parametrize("get", [lambda c: c.tree, lambda c: c.tree.nodes[0]], ids=["DecisionTree", "Node"])
def test_no_dynamic_attributes(tree4, get):
    with pytest.raises(AttributeError):
        get(tree4).colour = "red"


def test_fields_of_a_grown_tree(tree4):
    root, left, right = tree4.tree.nodes
    assert (root.parent_id, root.left_child_id, root.right_child_id) == (-1, 1, 2)
    assert root.is_leaf is False
    assert root.impurity == 0.5 and type(root.impurity) is float
    assert (root.split_feature, root.threshold, root.n_samples) == (0, 2.5, 4)
    assert root.value == [2, 2]
    assert (left.parent_id, left.is_leaf, left.impurity, left.n_samples, left.value) == (0, True, 0.0, 2, [2, 0])
    assert (right.parent_id, right.is_leaf, right.impurity, right.n_samples, right.value) == (0, True, 0.0, 2, [0, 2])


def test_new_classifier_has_an_empty_tree():
    assert DecisionTreeClassifier().tree.nodes == []


# (field, value assigned, value read back)
ACCEPTED = [
    ("parent_id", -2**31, -2**31),
    ("left_child_id", 2**31 - 1, 2**31 - 1),
    ("right_child_id", np.int64(7), 7),
    ("split_feature", True, 1),
    ("n_samples", 0, 0),
    ("impurity", 1, 1.0),
    ("impurity", np.float32(0.25), 0.25),
    ("threshold", -3, -3.0),
    ("threshold", float("inf"), float("inf")),
    ("is_leaf", True, True),
    ("is_leaf", None, False),
    ("is_leaf", 0, False),
    ("is_leaf", 2, True),
    ("value", [1, 2], [1, 2]),
    ("value", (5,), [5]),
    ("value", [], []),
    ("value", np.array([3, 4]), [3, 4]),
]


@pytest.mark.parametrize("field, assigned, expected", ACCEPTED, ids=[f"{c[0]}={c[1]!r}" for c in ACCEPTED])
def test_property_accepts(tree4, field, assigned, expected):
    node = tree4.tree.nodes[0]
    setattr(node, field, assigned)
    stored = getattr(tree4.tree.nodes[0], field)
    assert stored == expected
    assert type(stored) is type(expected)


REFUSED = [
    ("n_samples", 2**31),
    ("parent_id", -2**31 - 1),
    ("split_feature", 1.0),
    ("left_child_id", np.float64(1.0)),
    ("right_child_id", None),
    ("n_samples", "4"),
    ("impurity", None),
    ("threshold", "2.5"),
    ("is_leaf", "yes"),
    ("value", "ab"),
    ("value", b"ab"),
    ("value", None),
    ("value", [1.0]),
    ("value", [1, None]),
    ("value", [2**31]),
]


@pytest.mark.parametrize("field, assigned", REFUSED, ids=[f"{c[0]}={c[1]!r}" for c in REFUSED])
def test_property_refuses_and_keeps_the_old_value(tree4, field, assigned):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        setattr(tree4.tree.nodes[0], field, assigned)
    assert snapshot(tree4) == before


def test_value_is_a_copy_and_is_replaced_whole(tree4):
    node = tree4.tree.nodes[0]
    counts = node.value
    counts.append(9)
    counts[0] = 7
    assert node.value == [2, 2]
    assert node.value is not node.value
    node.value = [1, 2]
    assert tree4.tree.nodes[0].value == [1, 2]


def test_nodes_list_is_fresh_and_not_live(tree4):
    tree = tree4.tree
    first, second = tree.nodes, tree.nodes
    assert first is not second
    assert first[0] is not second[0]
    first.append(first[0])
    second.reverse()
    del second[0]
    assert len(tree.nodes) == 3
    assert tree.nodes[0].parent_id == -1
    assert tree4.predict_classes(X4) == Y4


def test_edit_through_nodes_changes_the_tree_and_its_predictions(tree4):
    assert tree4.predict_classes([[3.0], [7.0], [8.0]]) == [1, 1, 1]
    tree4.tree.nodes[0].threshold = 7.5
    assert tree4.tree.nodes[0].threshold == 7.5
    assert tree4.predict_classes([[3.0], [7.0], [8.0]]) == [0, 0, 1]
    tree4.tree.nodes[2].value = [5, 1]
    assert tree4.predict_classes([[8.0]]) == [0]


def test_assigning_nodes_copies_them_and_keeps_the_built_flag():
    source = grown()
    target = DecisionTreeClassifier()
    target.tree.nodes = source.tree.nodes
    assert snapshot(target) == snapshot(source)
    # The target was never built and stays so; the source keeps its own nodes.
    with pytest.raises(RuntimeError, match=NOT_BUILT):
        target.predict_classes(X4)
    target.tree.nodes[0].threshold = 100.0
    assert source.tree.nodes[0].threshold == 2.5


def test_built_tree_stays_built_with_fewer_nodes(tree4):
    tree4.tree.nodes = [tree4.tree.nodes[1]]  # the left leaf alone: counts 2, 0
    assert len(tree4.tree.nodes) == 1
    assert tree4.predict_classes([[0.0], [9.0], []]) == [0, 0, 0]
    tree4.tree.nodes = []
    assert tree4.tree.nodes == []
    assert tree4.predict_classes([]) == []  # a tree that is not built would refuse even this


def test_assigning_the_tree_its_own_nodes_reordered(tree4):
    before = snapshot(tree4)
    tree4.tree.nodes = list(reversed(tree4.tree.nodes))
    assert snapshot(tree4) == before[::-1]


@pytest.mark.parametrize("assigned", [[None], "ab", b"", None, [0], "make_mixed"], ids=repr)
def test_assigning_nodes_refuses_anything_but_nodes(tree4, assigned):
    if assigned == "make_mixed":
        assigned = [tree4.tree.nodes[0], tree4.tree]
    before = snapshot(tree4)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tree4.tree.nodes = assigned
    assert snapshot(tree4) == before


def test_node_view_keeps_its_tree_and_classifier_alive():
    node = grown().tree.nodes[2]
    gc.collect()
    assert node.value == [0, 2]
    node.value = [1, 1]
    assert node.value == [1, 1]


def test_tree_view_is_the_same_object_while_alive(tree4):
    tree = tree4.tree
    assert tree4.tree is tree
    node = tree.nodes[0]
    del tree
    gc.collect()
    node.threshold = 3.5
    assert tree4.tree.nodes[0].threshold == 3.5


STALE = "IndexError: This node no longer exists: its tree was replaced by one with fewer nodes."


def test_views_after_the_node_list_is_replaced_never_touch_released_storage():
    # In a subprocess: a view that still pointed into the old node list would
    # read or write freed memory, which may crash instead of failing.
    out = run_ok("""
        import gc
        import quelm

        def attempt(action):
            try:
                result = action()
            except IndexError as e:
                return f"IndexError: {e}"
            return result

        X = [[float(i), float(i % 3)] for i in range(40)]
        y = [i % 4 for i in range(40)]
        small = quelm.DecisionTreeClassifier(max_depth=0)
        small.build_tree(X, y)

        for round in range(50):
            c = quelm.DecisionTreeClassifier()
            c.build_tree(X, y)
            views = c.tree.nodes
            n = len(views)
            how = round % 4
            if how == 0:
                c.tree.nodes = views[:1]
            elif how == 1:
                c.tree = small.tree
            elif how == 2:
                c.build_tree(X[:1], y[:1])
            else:
                c.tree.nodes = []
            # Give the allocator a chance to reuse the released storage.
            junk = [[float(k)] * 50 for k in range(200)]
            remaining = len(c.tree.nodes)
            for view in views[remaining:]:
                print(attempt(lambda: view.n_samples))
                print(attempt(lambda: view.value))
                print(attempt(lambda: setattr(view, "threshold", 1.0)))
                print(attempt(lambda: setattr(view, "value", [1, 2, 3])))
            if remaining:
                assert views[0].n_samples == c.tree.nodes[0].n_samples
            print(attempt(lambda: setattr(c.tree, "nodes", views)))
            assert len(c.tree.nodes) == remaining
            del c, junk
            gc.collect()
            print("round", round, n, remaining)
        print("done")
    """)
    lines = out.splitlines()
    assert lines[-1] == "done"
    rounds = [line.split() for line in lines if line.startswith("round ")]
    assert len(rounds) == 50
    assert all(int(n) > 1 for _, _, n, _ in rounds)  # every round had stale views to try
    stale_lines = [line for line in lines if not line.startswith(("round ", "done"))]
    expected = sum(4 * (int(n) - int(remaining)) + 1 for _, _, n, remaining in rounds)
    assert stale_lines == [STALE] * expected


def test_view_within_the_new_node_list_reaches_the_new_node():
    c = grown()
    root_view, _, right_view = c.tree.nodes
    c.build_tree([[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]], [0, 0, 1, 1, 2, 2])
    assert len(c.tree.nodes) == 5
    assert root_view.n_samples == 6
    assert right_view.value == c.tree.nodes[2].value
    right_view.threshold = 42.0
    assert c.tree.nodes[2].threshold == 42.0


@pytest.mark.exhausts_memory
def test_tree_assignment_that_runs_out_of_memory_leaves_the_tree_as_it_was():
    # b's three nodes hold count lists of 24 MiB each, and the address space
    # left has room for one such copy but not two. Copied straight into a's
    # own nodes, a would end with b's first node beside its own others.
    out = run_ok(f"""
        import resource
        import quelm

        def snapshot(classifier):
            return [tuple(getattr(node, f) for f in {NODE_FIELDS!r}) for node in classifier.tree.nodes]

        a = quelm.DecisionTreeClassifier()
        a.build_tree([[1.0], [2.0], [3.0], [4.0]], [0, 0, 1, 1])
        b = quelm.DecisionTreeClassifier()
        b.build_tree([[1.0], [2.0], [3.0], [4.0]], [1, 1, 0, 0])
        counts = [1] * (6 * 2**20)
        for node in b.tree.nodes:
            node.value = counts
        del counts
        before = snapshot(a)

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 36 * 2**20, hard))
        try:
            a.tree = b.tree
        except MemoryError:
            print("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(snapshot(a) == before)
        print(a.predict_classes([[1.0], [4.0]]))
    """)
    assert out.split() == ["MemoryError", "True", "[0,", "1]"]
