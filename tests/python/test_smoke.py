import quelm


def test_enumeration_prints_its_name():
    assert str(quelm.ImpurityMeasure.enthropy) == "ImpurityMeasure.enthropy"
