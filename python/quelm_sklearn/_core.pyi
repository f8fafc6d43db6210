# Type stubs of quelm_sklearn's native module. The estimators call it with
# arrays they have already checked; the module itself raises TypeError for
# rows that are not a 2-D float64/float32 buffer or labels that are not a
# 1-D int32 buffer. (The stubs cannot state the number of dimensions.)

from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Optional, Union

import numpy as np
import numpy.typing as npt

_Rows = Union[npt.NDArray[np.float64], npt.NDArray[np.float32]]
_Labels = npt.NDArray[np.int32]

# A trained forest (a single tree is a forest of one); immutable. It has no
# constructor: forests come from grow_tree, grow_forest, subset, concat and
# from_bytes.
class Forest:
    @property
    def n_features(self) -> int: ...
    @property
    def n_classes(self) -> int: ...
    @property
    def n_trees(self) -> int: ...
    def predict_proba(self, X: _Rows, n_threads: int = 1) -> npt.NDArray[np.float64]: ...
    # Shape (n_rows, n_trees): the node id of the leaf each row reaches in each tree.
    def apply(self, X: _Rows, n_threads: int = 1) -> npt.NDArray[np.intp]: ...
    # (row_starts, columns, tree_starts): CSR index arrays of the nodes each
    # row passes through, tree t's nodes being columns tree_starts[t] + id.
    def decision_path(self, X: _Rows, n_threads: int = 1) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
    # Node arrays of tree t: children_left, children_right, feature and
    # n_node_samples as int64; threshold, impurity and counts (n_nodes x
    # n_classes) as float64.
    def tree_arrays(self, t: int, criterion: int) -> dict[str, npt.NDArray[Any]]: ...
    def subset(self, begin: int, end: int) -> Forest: ...
    @staticmethod
    def concat(parts: Sequence[Forest]) -> Forest: ...
    def to_bytes(self, header: str) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes) -> tuple[str, Forest]: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __repr__(self, /) -> str: ...
    # Compared by value, so not hashable.
    __hash__: ClassVar[None]  # type: ignore[assignment]

# X's rows arranged for growth once, to grow several parts of a forest on
# the same rows (grow_forest's `columns`).
class Columns:
    def __init__(self, X: _Rows) -> None: ...
    @property
    def n_rows(self) -> int: ...
    @property
    def n_features(self) -> int: ...

def grow_tree(
    X: _Rows,
    y: _Labels,
    n_classes: int,
    *,
    criterion: int,
    max_depth: int,
    min_samples_split: int,
    min_samples_leaf: int,
    max_features: int,
    seed: int,
) -> Forest: ...
def grow_forest(
    X: _Rows,
    y: _Labels,
    n_classes: int,
    *,
    criterion: int,
    max_depth: int,
    min_samples_split: int,
    min_samples_leaf: int,
    max_features: int,
    n_estimators: int,
    bootstrap: bool,
    max_samples: int,
    seed: int,
    n_threads: int,
    tree_begin: int = 0,
    tree_end: int = -1,
    bootstrap_state: Optional[bytes] = None,
    # Called from the calling thread with the number of trees grown so far.
    progress: Optional[Callable[[int], object]] = None,
    # Columns(X), when the caller has them already.
    columns: Optional[Columns] = None,
) -> Forest: ...
# From `start`, the state at tree start_index, when given.
def bootstrap_state_at(
    seed: int, n_rows: int, max_samples: int, tree_index: int, start: Optional[bytes] = None, start_index: int = 0
) -> bytes: ...
# (class fractions of shape (n_rows, n_classes), out-of-bag tree counts per row)
def oob_decision(
    forest: Forest, X: _Rows, seed: int, max_samples: int, n_threads: int = 1
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]: ...
# The bytes that a size declared in a model of `size` bytes may make a reader allocate.
def model_allocation_bound(size: int) -> int: ...
