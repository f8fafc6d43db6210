# Type stubs of the quelm extension module. The module is a single shared
# object, so its types travel in this stub-only package (PEP 561).
#
# Every method other than a constructor takes its arguments by position only,
# as the bindings declare them without names. Node and DecisionTree have no
# constructor: they are views into a classifier's tree, reached through
# DecisionTreeClassifier.tree.

from collections.abc import Sequence
from typing import Any, ClassVar, Union

import numpy as np
import numpy.typing as npt

# Rows and labels may also be numpy arrays, read straight from their buffer:
# a 2-D array of real or integer numbers for rows, a 1-D integer array for
# labels. (The stubs cannot state the number of dimensions.)
_Rows = Union[Sequence[Sequence[float]], npt.NDArray[np.floating[Any]], npt.NDArray[np.integer[Any]]]
_Labels = Union[Sequence[int], npt.NDArray[np.integer[Any]]]

class Node:
    parent_id: int
    left_child_id: int
    right_child_id: int
    is_leaf: bool
    impurity: float
    split_feature: int
    threshold: float
    n_samples: int
    # Reading gives a new list holding a copy of the class counts; assigning
    # replaces the node's counts with the given sequence.
    @property
    def value(self) -> list[int]: ...
    @value.setter
    def value(self, counts: Sequence[int], /) -> None: ...

class DecisionTree:
    # Reading gives a new list of views of the tree's nodes, in id order;
    # assigning replaces the tree's nodes with copies of the given ones.
    @property
    def nodes(self) -> list[Node]: ...
    @nodes.setter
    def nodes(self, nodes: Sequence[Node], /) -> None: ...

class ImpurityMeasure:
    gini: ClassVar[ImpurityMeasure]
    enthropy: ClassVar[ImpurityMeasure]
    __members__: ClassVar[dict[str, ImpurityMeasure]]
    # Any value in 0 .. 4294967295 is accepted, member or not.
    def __init__(self, value: int) -> None: ...
    def __int__(self, /) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self, /) -> int: ...
    def __repr__(self, /) -> str: ...
    def __getstate__(self, /) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class MaxFeaturesMethod:
    sqrt_method: ClassVar[MaxFeaturesMethod]
    log2_method: ClassVar[MaxFeaturesMethod]
    all_method: ClassVar[MaxFeaturesMethod]
    __members__: ClassVar[dict[str, MaxFeaturesMethod]]
    # Any value in 0 .. 4294967295 is accepted, member or not.
    def __init__(self, value: int) -> None: ...
    def __int__(self, /) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self, /) -> int: ...
    def __repr__(self, /) -> str: ...
    def __getstate__(self, /) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class RandomForestClassifier:
    def __init__(
        self,
        n_estimators: int = 100,
        impurity_measure: ImpurityMeasure = ImpurityMeasure.gini,
        max_depth: int = 2147483647,
        min_samples_split: int = 2,
        min_samples_leaf: int = 1,
        max_features: int = -1,
        max_features_method: MaxFeaturesMethod = MaxFeaturesMethod.sqrt_method,
        min_impurity_split: float = 0.0,
        n_threads: int = 1,
        max_samples: int = -1,
    ) -> None: ...
    def build_forest(self, samples: _Rows, labels: _Labels, /) -> None: ...
    def predict_classes(self, samples: _Rows, /) -> list[int]: ...

class DecisionTreeClassifier:
    def __init__(
        self,
        impurity_measure: ImpurityMeasure = ImpurityMeasure.gini,
        max_depth: int = 2147483647,
        min_samples_split: int = 2,
        min_samples_leaf: int = 1,
        max_features: int = -1,
        max_features_method: MaxFeaturesMethod = MaxFeaturesMethod.sqrt_method,
        min_impurity_split: float = 0.0,
    ) -> None: ...
    # A view of the classifier's own tree, not a copy; assigning copies the
    # given tree (its nodes and its built state) into this classifier.
    @property
    def tree(self) -> DecisionTree: ...
    @tree.setter
    def tree(self, tree: DecisionTree, /) -> None: ...
    def build_tree(self, samples: _Rows, labels: _Labels, /) -> None: ...
    def print_tree(self, /) -> None: ...
    def predict_classes(self, samples: _Rows, /) -> list[int]: ...
