"""Wrong uses of quelm_sklearn that a type checker must flag.

Each line marked "# expect: CODE EXCEPTION" is one mistake: CODE is the error
code mypy must report on that line, EXCEPTION what running the line raises
("-" where only the checker can see the mistake). Unmarked lines are correct
and must pass both.
"""
from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier

X = [[0.0], [1.0], [2.0], [3.0]]
y = [0, 0, 1, 1]
tree = DecisionTreeClassifier().fit(X, y)
forest = RandomForestClassifier(n_estimators=3, random_state=0).fit(X, y)
data = tree.to_bytes()

tree.fitt(X, y)  # expect: attr-defined AttributeError
tree.predict_probas(X)  # expect: attr-defined AttributeError
tree.set_params(max_depth=2).fitt(X, y)  # expect: attr-defined AttributeError
forest.estimators_[0].n_estimators  # expect: attr-defined AttributeError
DecisionTreeClassifier().fit(X, y).get_n_leaves() + "1"  # expect: operator TypeError
tree.score(X, y).upper()  # expect: attr-defined AttributeError
tree.predict_proba()  # expect: call-arg TypeError
DecisionTreeClassifier(3)  # expect: call-arg TypeError
DecisionTreeClassifier(max_depth="3").fit(X, y)  # expect: arg-type ValueError
RandomForestClassifier(n_estimators="10").fit(X, y)  # expect: arg-type ValueError
RandomForestClassifier(max_leaf_nodes=8)  # expect: call-arg TypeError
DecisionTreeClassifier.from_bytes("model")  # expect: arg-type TypeError
as_text: str = tree.to_bytes()  # expect: assignment -
as_forest: RandomForestClassifier = DecisionTreeClassifier.from_bytes(data)  # expect: assignment -
