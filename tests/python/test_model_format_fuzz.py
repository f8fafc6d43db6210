"""Mutated model payloads: whatever hypothesis does to valid bytes (bit flips,
truncations, extensions, splices of two models, hostile counts and headers,
with the checksum recomputed or not), loading gives a model that predicts
without error or raises ValueError.

The batch runs in a child interpreter (this file run as a script) with a
timeout and, outside the sanitizer build, a cap on its address space, so that
a crash, a hang or an allocation out of proportion to the input fails the
test instead of taking the test run down.
"""
import os
import subprocess
import sys
import zlib

import xxhash

# The cap: far more than any payload here needs, far less than a hostile
# count would make a careless reader ask for.
ADDRESS_SPACE = 3 << 30
EXAMPLES = 400


def test_mutated_payloads_load_or_raise_value_error():
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, capture_output=True, text=True,
                          timeout=900)
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr[-5000:]}"
    assert f"checked {EXAMPLES} payloads" in proc.stdout, proc.stdout


GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "golden")


def reseal(data):
    """The payload with its trailing checksum recomputed as its version field
    asks (CRC-32 for version 1, XXH3-64 otherwise), so that the structural
    checks behind the checksum get exercised too."""
    if len(data) >= 12 and int.from_bytes(data[8:12], "little") == 1:
        return data[:-4] + zlib.crc32(data[:-4]).to_bytes(4, "little")
    if len(data) < 8:
        return data
    return data[:-8] + xxhash.xxh3_64_intdigest(data[:-8]).to_bytes(8, "little")


def main():
    if os.environ.get("QUELM_SANITIZED") != "1":
        # AddressSanitizer reserves terabytes of shadow memory; it has its own
        # allocation limits instead.
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    import numpy as np
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier

    from conftest import seeded_class_weights, with_class_weights

    rng = np.random.RandomState(0)
    X = rng.normal(size=(80, 4))
    y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.8)
    models = [
        DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y),
        DecisionTreeClassifier(random_state=1).fit(X[:, :3], np.array(["a", "b", "c"])[y]),
        RandomForestClassifier(n_estimators=3, max_depth=4, random_state=2).fit(X, y),
        RandomForestClassifier(n_estimators=2, oob_score=True, random_state=3).fit(X, y > 0),
    ]
    payloads = [model.to_bytes() for model in models]
    # The same trees with class weights, as trees grown with sample weights
    # keep them, and one forest of them with weights of both signs.
    payloads += [with_class_weights(data, seeded_class_weights(i)) for i, data in enumerate(payloads)]
    payloads.append(with_class_weights(models[2].to_bytes(), lambda t, counts: counts * rng.uniform(-1, 2, counts.shape)))
    # Files saved in earlier versions, so that their readers are fuzzed as well.
    for name in ("tree_v1.qlm", "forest_v1.qlm", "tree_v2.qlm", "forest_v2.qlm", "tree_v3.qlm", "forest_v3.qlm",
                 "tree_v4.qlm", "forest_v4.qlm", "tree_v5.qlm", "forest_v5.qlm", "tree_v6.qlm", "forest_v6.qlm"):
        with open(os.path.join(GOLDEN, name), "rb") as f:
            payloads.append(f.read())
    counted = {"loaded": 0, "refused": 0}

    def header_end(data):
        return 16 + int.from_bytes(data[12:16], "little")

    @st.composite
    def mutated(draw):
        data = bytearray(payloads[draw(st.integers(0, len(payloads) - 1))])
        for _ in range(draw(st.integers(1, 3))):
            kind = draw(st.sampled_from(["flip", "truncate", "extend", "splice", "count", "byte"]))
            if kind == "flip" and data:
                at = draw(st.integers(0, len(data) - 1))
                data[at] ^= 1 << draw(st.integers(0, 7))
            elif kind == "byte" and data:
                data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
            elif kind == "truncate":
                del data[draw(st.integers(0, len(data))):]
            elif kind == "extend":
                data += draw(st.binary(min_size=1, max_size=64))
            elif kind == "splice":
                other = payloads[draw(st.integers(0, len(payloads) - 1))]
                cut = draw(st.integers(0, min(len(data), len(other))))
                data = data[:cut] + other[draw(st.integers(0, len(other))):]
            elif kind == "count" and len(data) >= 16:
                # A 32-bit field where a count lives: header length, feature,
                # class, tree and first node counts (where versions 1 and 2
                # put it, where versions 3 and 4 do, at a multiple of 8, and
                # where versions 5 to 7 do, after their growth record), the
                # growth record's criterion, flags (bootstrap and class
                # weights), seed and sample size, or any aligned word.
                end = header_end(data)
                at = draw(st.sampled_from([12, end, end + 4, end + 8, end + 12, (end + 12 + 7) // 8 * 8,
                                           end + 16, end + 20, end + 24, (end + 28 + 7) // 8 * 8,
                                           4 * draw(st.integers(0, len(data) // 4))]))
                value = draw(st.sampled_from([0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                              draw(st.integers(0, 2**32 - 1))]))
                if at + 4 <= len(data):
                    data[at:at + 4] = value.to_bytes(4, "little")
        data = bytes(data)
        return reseal(data) if len(data) >= 4 and draw(st.booleans()) else data

    @settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None, print_blob=False,
              suppress_health_check=list(HealthCheck))
    @given(mutated())
    def batch(data):
        for cls in (DecisionTreeClassifier, RandomForestClassifier):
            try:
                est = cls.from_bytes(data)
            except ValueError:
                counted["refused"] += 1
                continue
            counted["loaded"] += 1
            width = est.n_features_in_
            queries = np.vstack([X[:, :min(width, 4)].repeat(1 + width // 4, axis=1)[:, :width],
                                 np.full((1, width), np.nan)])
            proba = est.predict_proba(queries)
            assert proba.shape == (queries.shape[0], len(est.classes_))
            est.predict(queries)
            trees = est.estimators_ if cls is RandomForestClassifier else [est]
            # Any finite class weights load, negative ones and sums of 0 too:
            # their shares need not be probabilities. Without weights they are.
            unweighted = all(np.array_equal(t.tree_.weighted_n_node_samples, t.tree_.n_node_samples) for t in trees)
            if unweighted:
                assert np.all(np.isfinite(proba)) and np.allclose(proba.sum(axis=1), 1.0)
            # What the growth record answers: impurities under its criterion,
            # and each tree's seed.
            with np.errstate(all="ignore"):
                importances = est.feature_importances_
            assert importances.shape == (width,)
            if unweighted:
                assert np.all(np.isfinite(importances))
            if cls is RandomForestClassifier:
                assert len(est.estimators_) == est._forest.n_trees

    batch()
    print(f"checked {EXAMPLES} payloads: {counted['loaded']} loads, {counted['refused']} refusals")
    # Every batch must reach both outcomes, or the mutations test nothing.
    assert counted["loaded"] > 0 and counted["refused"] > 0, counted


if __name__ == "__main__":
    main()
