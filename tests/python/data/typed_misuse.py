"""Wrong uses of quelm that a type checker must flag.

Each line marked "# expect: CODE EXCEPTION" is one mistake: CODE is the error
code mypy must report on that line, EXCEPTION what the module raises when the
line runs ("-" where only the checker can see the mistake). Unmarked lines are
correct and must pass both.
"""
import quelm
from quelm import DecisionTreeClassifier, ImpurityMeasure, MaxFeaturesMethod, RandomForestClassifier

X = [[0.0], [1.0]]
y = [0, 1]
clf = DecisionTreeClassifier()
clf.build_tree(X, y)
forest = RandomForestClassifier(2)
forest.build_forest(X, y)
node = clf.tree.nodes[0]

clf.build_tree(samples=X, labels=y)  # expect: call-arg TypeError
clf.build_tree(X)  # expect: call-arg TypeError
clf.build_tree(X, [0.0, 1.0])  # expect: list-item TypeError
clf.predict_classes([0.0, 1.0])  # expect: list-item TypeError
clf.predict_classes(X=X)  # expect: call-arg TypeError
clf.print_tree(True)  # expect: call-arg TypeError
forest.build_forest(X, y, 2)  # expect: call-arg TypeError
forest.predict_classes("ab")  # expect: arg-type TypeError
DecisionTreeClassifier(max_depth="3")  # expect: arg-type TypeError
DecisionTreeClassifier(max_depth=3.0)  # expect: arg-type TypeError
DecisionTreeClassifier(impurity_measure=1)  # expect: arg-type TypeError
DecisionTreeClassifier(max_features_method=ImpurityMeasure.gini)  # expect: arg-type TypeError
DecisionTreeClassifier(maxdepth=3)  # expect: call-arg TypeError
RandomForestClassifier(n_threads=None)  # expect: arg-type TypeError
RandomForestClassifier(10, ImpurityMeasure.gini, 5, 2, 1, -1, MaxFeaturesMethod.log2_method, 0.0, 1, -1, 0)  # expect: call-arg TypeError
ImpurityMeasure("gini")  # expect: arg-type TypeError
ImpurityMeasure.gini < ImpurityMeasure.enthropy  # expect: operator TypeError
["a", "b"][MaxFeaturesMethod.log2_method]  # expect: call-overload TypeError
clf.tree = None  # expect: assignment TypeError
node.value = "ab"  # expect: assignment TypeError
node.n_samples = 2.5  # expect: assignment TypeError
clf.tree.nodes = [clf.tree]  # expect: list-item TypeError
quelm.gini  # expect: attr-defined AttributeError
MaxFeaturesMethod.gini  # expect: attr-defined AttributeError
node.is_left  # expect: attr-defined AttributeError
clf.tree.is_built  # expect: attr-defined AttributeError
forest.n_estimators  # expect: attr-defined AttributeError
forest.build_tree(X, y)  # expect: attr-defined AttributeError
ImpurityMeasure.gini.name = "x"  # expect: misc AttributeError
labels: list[str] = clf.predict_classes(X)  # expect: assignment -
depth: int = MaxFeaturesMethod.sqrt_method  # expect: assignment -
