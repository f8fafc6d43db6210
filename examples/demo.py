"""Grow a decision tree and a random forest on the iris measurements.

The rows are split once into training and held-out rows with a fixed seed,
so every run prints the same tree and the same accuracies.
"""
import csv
import os
import random

import quelm

# Pasted into the interactive prompt there is no __file__: the prompt is then
# taken to run in the project's folder.
HERE = os.path.dirname(os.path.abspath(__file__)) if "__file__" in globals() else "examples"
FEATURES = ("sepal_length", "sepal_width", "petal_length", "petal_width")


def load_iris():
    """Rows of four measurements and a class label per row (0, 1, 2 in order of first appearance)."""
    with open(os.path.join(HERE, "iris.csv"), newline="") as f:
        records = list(csv.DictReader(f))
    species = list(dict.fromkeys(r["species"] for r in records))
    X = [[float(r[name]) for name in FEATURES] for r in records]
    y = [species.index(r["species"]) for r in records]
    return X, y, species


def accuracy(predicted, expected):
    return sum(p == e for p, e in zip(predicted, expected)) / len(expected)


def main():
    X, y, species = load_iris()
    order = list(range(len(X)))
    random.Random(7).shuffle(order)
    train, held_out = order[:100], order[100:]
    X_train, y_train = [X[i] for i in train], [y[i] for i in train]
    X_test, y_test = [X[i] for i in held_out], [y[i] for i in held_out]
    print(f"iris: {len(X)} rows; features {', '.join(f'{i} {name}' for i, name in enumerate(FEATURES))}; "
          f"classes {', '.join(f'{i} {name}' for i, name in enumerate(species))}")
    print(f"training on {len(train)} rows, testing on {len(held_out)} held-out rows\n")
    # No blank lines inside the function, so that it can be pasted into the prompt.
    tree = quelm.DecisionTreeClassifier(max_depth=3)
    tree.build_tree(X_train, y_train)
    print("The tree (max_depth=3):", flush=True)
    tree.print_tree()  # writes straight to the process's standard output
    tree_accuracy = accuracy(tree.predict_classes(X_test), y_test)
    # max_features=0 with the default sqrt_method: every node tries 2 of the
    # 4 features, drawn at random, so the trees differ beyond their samples.
    forest = quelm.RandomForestClassifier(n_estimators=50, max_features=0, n_threads=2)
    forest.build_forest(X_train, y_train)
    forest_accuracy = accuracy(forest.predict_classes(X_test), y_test)
    print(f"\nheld-out accuracy of the tree:           {tree_accuracy:.3f}")
    print(f"held-out accuracy of a forest (50 trees): {forest_accuracy:.3f}")


if __name__ == "__main__":
    main()
