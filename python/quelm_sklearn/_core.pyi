# Type stubs of quelm_sklearn's native module. The estimators call it with
# arrays they have already checked; the module itself raises TypeError for
# rows that are not a 2-D float64/float32 buffer or y that is neither a
# regression's 1-D float64 targets nor 1-D int32 labels. (The stubs cannot
# state the number of dimensions.)

from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Optional, Union

import numpy as np
import numpy.typing as npt

_Rows = Union[npt.NDArray[np.float64], npt.NDArray[np.float32]]
_Labels = npt.NDArray[np.int32]
# Class labels, or a regression's targets (n_classes 1).
_LabelsOrTargets = Union[_Labels, npt.NDArray[np.float64]]

# A trained forest (a single tree is a forest of one); immutable. It has no
# constructor: forests come from grow_tree, grow_forest, subset, concat,
# from_bytes and with_growth. It keeps what its growth used that its answers
# depend on: the criterion (0 gini, 1 entropy, 2 squared_error, 3
# friedman_mse, 4 absolute_error, 5 poisson), bootstrap, the seed and the
# bootstrap sample size (0 without bootstrap). A lone tree grown with seed s
# is kept as tree 0 of a forest without bootstrap of seed s - 1 (mod 2**32).
class Forest:
    @property
    def n_features(self) -> int: ...
    @property
    def n_classes(self) -> int: ...
    @property
    def n_trees(self) -> int: ...
    @property
    def criterion(self) -> int: ...
    @property
    def bootstrap(self) -> bool: ...
    @property
    def seed(self) -> int: ...
    @property
    def sample_size(self) -> int: ...
    # The seed of tree t's feature draws.
    def tree_seed(self, t: int) -> int: ...
    # This forest with the growth record that growth with these arguments
    # makes: for a model read from a file older than format version 5.
    def with_growth(
        self, *, criterion: int, bootstrap: bool, max_samples: int, seed: int, lone_tree: bool
    ) -> Forest: ...
    def predict_proba(self, X: _Rows, n_threads: int = 1) -> npt.NDArray[np.float64]: ...
    # Shape (n_rows, n_trees): the node id of the leaf each row reaches in each tree.
    def apply(self, X: _Rows, n_threads: int = 1) -> npt.NDArray[np.intp]: ...
    # (row_starts, columns, tree_starts): CSR index arrays of the nodes each
    # row passes through, tree t's nodes being columns tree_starts[t] + id.
    def decision_path(self, X: _Rows, n_threads: int = 1) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
    # Node arrays of tree t: children_left, children_right, feature and
    # n_node_samples as int64; threshold, impurity (under the forest's
    # criterion), weighted_n_node_samples, and counts and value (class
    # shares; n_nodes x n_classes each) as float64.
    def tree_arrays(self, t: int) -> dict[str, npt.NDArray[Any]]: ...
    # Every tree pruned at ccp_alpha by minimal cost-complexity pruning.
    def pruned(self, ccp_alpha: float) -> Forest: ...
    # (ccp_alphas, impurities): tree t's cost-complexity pruning path.
    def pruning_path(self, t: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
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
    y: _LabelsOrTargets,
    n_classes: int,
    *,
    criterion: int,
    max_depth: int,
    min_samples_split: int,
    min_samples_leaf: int,
    max_features: int,
    seed: int,
    sample_weight: Optional[npt.NDArray[np.float64]] = None,
    min_weight_fraction_leaf: float = 0.0,
) -> Forest: ...
def grow_forest(
    X: _Rows,
    y: _LabelsOrTargets,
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
    # With bootstrap, what rows are drawn in proportion to; without, each tree's row weights.
    sample_weight: Optional[npt.NDArray[np.float64]] = None,
    min_weight_fraction_leaf: float = 0.0,
    balanced_subsample: bool = False,
) -> Forest: ...
# From `start`, the state at tree start_index, when given.
def bootstrap_state_at(
    seed: int,
    n_rows: int,
    max_samples: int,
    tree_index: int,
    start: Optional[bytes] = None,
    start_index: int = 0,
    sample_weight: Optional[npt.NDArray[np.float64]] = None,
) -> bytes: ...
# (class fractions of shape (n_rows, n_classes), out-of-bag tree counts per
# row), the samples redrawn from the forest's own seed and sample size.
def oob_decision(
    forest: Forest, X: _Rows, n_threads: int = 1, sample_weight: Optional[npt.NDArray[np.float64]] = None
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]: ...
# The bytes that a size declared in a model of `size` bytes may make a reader allocate.
def model_allocation_bound(size: int) -> int: ...
