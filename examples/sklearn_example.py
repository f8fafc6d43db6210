"""quelm's estimators in a scikit-learn workflow: the only change from a
scikit-learn script is the import line.

    python examples/sklearn_example.py
"""
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.tree import export_text

from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier

data = load_breast_cancer()
X_train, X_test, y_train, y_test = train_test_split(data.data, data.target, random_state=0)

# A forest with out-of-bag score, grown on both cores.
forest = RandomForestClassifier(n_estimators=200, oob_score=True, n_jobs=-1, random_state=0)
forest.fit(X_train, y_train)
print(f"held-out accuracy {forest.score(X_test, y_test):.3f}, out-of-bag {forest.oob_score_:.3f}")
top = forest.feature_importances_.argsort()[::-1][:3]
print("most important:", ", ".join(data.feature_names[top]))

# Model selection, as for any scikit-learn classifier.
scores = cross_val_score(RandomForestClassifier(n_estimators=50, random_state=0), data.data, data.target, cv=5)
print(f"cross-validated accuracy {scores.mean():.3f} +/- {scores.std():.3f}")
search = GridSearchCV(DecisionTreeClassifier(random_state=0), {"max_depth": [2, 4, 6], "min_samples_leaf": [1, 5]},
                      cv=5).fit(X_train, y_train)
print("best tree:", search.best_params_)

# A small tree, printed by scikit-learn's own export_text.
tree = DecisionTreeClassifier(max_depth=2).fit(X_train, y_train)
print(export_text(tree, feature_names=list(data.feature_names)))
