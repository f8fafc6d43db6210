"""ImpurityMeasure and MaxFeaturesMethod as Python types."""
import copy
import operator
import pickle

import pytest

import quelm
from quelm import ImpurityMeasure, MaxFeaturesMethod

MEMBERS = [
    (ImpurityMeasure, "gini", 0),
    (ImpurityMeasure, "enthropy", 1),
    (MaxFeaturesMethod, "sqrt_method", 0),
    (MaxFeaturesMethod, "log2_method", 1),
    (MaxFeaturesMethod, "all_method", 2),
]
MEMBER_IDS = [f"{e.__name__}.{name}" for e, name, _ in MEMBERS]
ENUMS = [ImpurityMeasure, MaxFeaturesMethod]


@pytest.mark.parametrize("enum, name, value", MEMBERS, ids=MEMBER_IDS)
def test_member_shows_type_and_name_and_holds_its_value(enum, name, value):
    member = getattr(enum, name)
    assert type(member) is enum
    assert repr(member) == f"{enum.__name__}.{name}"
    assert str(member) == repr(member)
    assert member.name == name
    assert int(member) == value
    assert type(int(member)) is int
    assert hash(member) == value


@pytest.mark.parametrize("enum, name, value", MEMBERS, ids=MEMBER_IDS)
def test_object_built_from_a_member_value_is_shown_as_that_member(enum, name, value):
    obj = enum(value)
    assert obj == getattr(enum, name)
    assert repr(obj) == f"{enum.__name__}.{name}"
    assert obj.name == name


@pytest.mark.parametrize("enum, value", [(ImpurityMeasure, 2), (ImpurityMeasure, 7), (MaxFeaturesMethod, 3),
                                         (MaxFeaturesMethod, 2**32 - 1)])
def test_value_that_is_no_member_is_kept_and_shown_as_question_marks(enum, value):
    obj = enum(value)
    assert int(obj) == value
    assert repr(obj) == str(obj) == f"{enum.__name__}.???"
    assert obj.name == "???"
    assert all(obj != member for member in enum.__members__.values())


def test_name_is_read_only():
    with pytest.raises(AttributeError):
        ImpurityMeasure.gini.name = "enthropy"
    assert ImpurityMeasure.gini.name == "gini"


class IntLike:
    def __int__(self):
        return 1


class IndexLike:
    def __index__(self):
        return 2


@pytest.mark.parametrize("arg, value", [(0, 0), (1, 1), (2**32 - 1, 2**32 - 1), (True, 1), (IntLike(), 1),
                                        (IndexLike(), 2)], ids=["0", "1", "2**32-1", "True", "__int__", "__index__"])
def test_constructor_takes_unsigned_32_bit_values(arg, value):
    assert int(MaxFeaturesMethod(arg)) == value


@pytest.mark.parametrize("arg", [2**32, -1, 1.0, None, "1", [1]], ids=repr)
@pytest.mark.parametrize("enum", ENUMS, ids=lambda e: e.__name__)
def test_constructor_refuses_what_is_no_unsigned_32_bit_int(enum, arg):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        enum(arg)


def test_doc_lists_the_members_in_order():
    assert ImpurityMeasure.__doc__ == "Members:\n\n  gini\n\n  enthropy"
    assert MaxFeaturesMethod.__doc__ == "Members:\n\n  sqrt_method\n\n  log2_method\n\n  all_method"


@pytest.mark.parametrize("enum", ENUMS, ids=lambda e: e.__name__)
def test_members_is_a_new_dict_in_registration_order(enum):
    expected = [(name, value) for e, name, value in MEMBERS if e is enum]
    members = enum.__members__
    assert type(members) is dict
    assert [(name, int(m)) for name, m in members.items()] == expected
    assert all(m is getattr(enum, name) for name, m in members.items())
    members["intruder"] = None
    assert list(enum.__members__) == [name for name, _ in expected]


@pytest.mark.parametrize("left, right, equal", [
    (ImpurityMeasure.gini, ImpurityMeasure.gini, True),
    (ImpurityMeasure.gini, ImpurityMeasure.enthropy, False),
    (ImpurityMeasure.gini, 0, True),
    (ImpurityMeasure.enthropy, 0, False),
    (ImpurityMeasure.enthropy, 1.0, True),
    (ImpurityMeasure.enthropy, True, True),
    (ImpurityMeasure.gini, MaxFeaturesMethod.sqrt_method, True),
    (ImpurityMeasure.enthropy, MaxFeaturesMethod.log2_method, True),
    (ImpurityMeasure.enthropy, MaxFeaturesMethod.all_method, False),
    (MaxFeaturesMethod.all_method, ImpurityMeasure(2), True),
    (ImpurityMeasure.gini, None, False),
    (ImpurityMeasure.gini, "gini", False),
    (0, ImpurityMeasure.gini, True),
    (None, ImpurityMeasure.gini, False),
], ids=lambda v: repr(v))
def test_equality_compares_the_held_value_and_never_equals_none(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge],
                         ids=lambda op: op.__name__)
def test_no_ordering(op):
    with pytest.raises(TypeError):
        op(ImpurityMeasure.gini, ImpurityMeasure.enthropy)
    with pytest.raises(TypeError):
        op(MaxFeaturesMethod.all_method, 1)


@pytest.mark.parametrize("op", [operator.and_, operator.or_, operator.xor], ids=lambda op: op.__name__)
def test_no_bitwise_operators(op):
    with pytest.raises(TypeError):
        op(MaxFeaturesMethod.log2_method, MaxFeaturesMethod.all_method)
    with pytest.raises(TypeError):
        ~MaxFeaturesMethod.log2_method


def test_no_index():
    with pytest.raises(TypeError):
        [1, 2][ImpurityMeasure.enthropy]
    with pytest.raises(TypeError):
        operator.index(MaxFeaturesMethod.all_method)
    with pytest.raises(TypeError):
        range(MaxFeaturesMethod.all_method)


def test_members_are_dictionary_keys_by_value():
    table = {ImpurityMeasure.gini: "gini", ImpurityMeasure.enthropy: "entropy"}
    assert table[ImpurityMeasure(1)] == "entropy"
    assert table[0] == "gini"
    # Equal values and equal hashes make one key of members of both types.
    assert len({ImpurityMeasure.gini, MaxFeaturesMethod.sqrt_method, 0}) == 1
    assert len({m for m in MaxFeaturesMethod.__members__.values()}) == 3


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("obj", [m for e in ENUMS for m in e.__members__.values()] + [ImpurityMeasure(9)],
                         ids=repr)
def test_pickling_round_trip(obj, protocol):
    restored = pickle.loads(pickle.dumps(obj, protocol))
    assert type(restored) is type(obj)
    assert restored == obj
    assert int(restored) == int(obj)
    assert repr(restored) == repr(obj)


def test_getstate_is_the_held_value():
    assert MaxFeaturesMethod.all_method.__getstate__() == 2
    assert copy.deepcopy(MaxFeaturesMethod.log2_method) == MaxFeaturesMethod.log2_method


@pytest.mark.parametrize("name", [name for _, name, _ in MEMBERS])
def test_members_are_not_exported_into_the_module(name):
    assert not hasattr(quelm, name)
    with pytest.raises(AttributeError):
        getattr(quelm, name)


@pytest.mark.parametrize("enum", ENUMS, ids=lambda e: e.__name__)
def test_members_belong_to_their_own_type_and_take_no_new_attributes(enum):
    with pytest.raises(AttributeError):
        getattr(enum, "gini" if enum is MaxFeaturesMethod else "sqrt_method")
    with pytest.raises(AttributeError):
        list(enum.__members__.values())[0].colour = "red"
