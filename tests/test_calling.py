"""The function objects of the native modules: binding rules, messages, introspection."""

import collections
import copy
import ctypes
import gc
import inspect
import pickle
import weakref

import pytest

from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

mine = mining.mine_tiered_pairs
make_pair = mining._make_pair
group = mining.group_by_error_type
select = mining.select_failure_focused_examples

FMT = ExampleFormatter()
A = Attempt(Score(0.1), "a")
B = Attempt(Score(0.9), "b")


class StrKey(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


NOTE = ". Subclasses of built-in types are rejected by this check."


@pytest.mark.parametrize(
    "call, message",
    [
        # Count messages, without keywords.
        (lambda: mine({}, []), "mine_tiered_pairs() takes at least 3 positional arguments (2 given)"),
        (lambda: mine({}, [], FMT, 0.1, 5), "mine_tiered_pairs() takes at most 4 positional arguments (5 given)"),
        (lambda: make_pair({}, A, B), "_make_pair() takes exactly 4 positional arguments (3 given)"),
        (lambda: group(), "group_by_error_type() takes exactly 1 positional argument (0 given)"),
        (lambda: group([], []), "group_by_error_type() takes exactly 1 positional argument (2 given)"),
        (lambda: select(), "select_failure_focused_examples() takes at least 1 positional argument (0 given)"),
        (lambda: select([], 0.3, 1), "select_failure_focused_examples() takes at most 2 positional arguments (3 given)"),
        # Too many positionals is reported before any keyword is looked at.
        (lambda: mine({}, [], FMT, 0.1, 5, bogus=1), "mine_tiered_pairs() takes at most 4 positional arguments (5 given)"),
        # Missing required parameters after keywords: the count is the bound prefix.
        (lambda: mine(example={}, attempts=[]), "mine_tiered_pairs() takes at least 3 positional arguments (2 given)"),
        (lambda: make_pair({}, A, formatter=FMT), "_make_pair() takes exactly 4 positional arguments (2 given)"),
        (lambda: mine(attempts=[], formatter=FMT), "mine_tiered_pairs() takes at least 3 positional arguments (0 given)"),
        (lambda: select(floor_fraction=0.5), "select_failure_focused_examples() takes at least 1 positional argument (0 given)"),
        # Keyword errors come before the missing-parameter check.
        (lambda: mine({}, floor_fraction=1), "mine_tiered_pairs() got an unexpected keyword argument 'floor_fraction'"),
        (lambda: mine({}, [], FMT, 0.1, example={}), "mine_tiered_pairs() got multiple values for keyword argument 'example'"),
        (lambda: group([], demonstrations=[]), "group_by_error_type() got multiple values for keyword argument 'demonstrations'"),
        # Conversions come before the exact-type tests.
        (lambda: mine(None, None, FMT, "x"), "must be real number, not str"),
        (lambda: mine({}, [], FMT, None), "must be real number, not NoneType"),
        (lambda: select(None, "0.3"), "must be real number, not str"),
        # Exact-type tests, in parameter order.
        (lambda: mine(None, None, FMT), "Argument 'example' has incorrect type (expected dict, got NoneType)"),
        (lambda: mine({}, None, FMT), "Argument 'attempts' has incorrect type (expected list, got NoneType)"),
        (lambda: mine({}, (), FMT), "Argument 'attempts' has incorrect type (expected list, got tuple)"),
        (lambda: group(()), "Argument 'demonstrations' has incorrect type (expected list, got tuple)"),
        (lambda: select(None), "Argument 'results' has incorrect type (expected list, got NoneType)"),
        (lambda: make_pair(DictSub(), A, B, FMT), "Argument 'example' has incorrect type (expected dict, got DictSub)" + NOTE),
        (lambda: make_pair(collections.OrderedDict(), A, B, FMT),
         "Argument 'example' has incorrect type (expected dict, got collections.OrderedDict)" + NOTE),
        (lambda: group(ListSub()), "Argument 'demonstrations' has incorrect type (expected list, got ListSub)" + NOTE),
        (lambda: select(ListSub()), "Argument 'results' has incorrect type (expected list, got ListSub)" + NOTE),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_overflowing_int_for_a_float_parameter():
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        select([], 10**400)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(example={}, attempts=[A, B], formatter=FMT, min_improvement=0.5),
        dict(min_improvement=0.5, formatter=FMT, attempts=[A, B], example={}),
        dict(attempts=[A, B], example={}, formatter=FMT),
    ],
)
def test_keywords_in_any_order_bind(kwargs):
    pairs = mine(**kwargs)
    assert [(p.bad_score, p.good_score) for p in pairs] == [(0.1, 0.9)]


def test_keyword_names_match_by_text():
    # A str subclass with the parameter's text names that parameter.
    assert group(**{StrKey("demonstrations"): []}) == {}
    pairs = mine({}, [A, B], **{StrKey("formatter"): FMT})
    assert len(pairs) == 1


def test_defaults_are_fixed_values():
    with pytest.raises(AttributeError):
        mine.__defaults__ = (0.9,)
    # Omitted min_improvement is 0.02: a rise of exactly 0.03 qualifies, 0.01 does not.
    low, high = Attempt(Score(0.5), "x"), Attempt(Score(0.51), "y")
    assert mine({}, [low, high], FMT) == []
    assert len(mine({}, [low, high], FMT, 0)) == 1


def test_float_parameters_accept_index_and_float_protocols():
    class Half:
        def __float__(self):
            return 0.5

    class Zero:
        def __index__(self):
            return 0

    low, high = Attempt(Score(0.5), "x"), Attempt(Score(0.5), "y")
    assert len(mine({}, [low, high], FMT, Zero())) == 1
    assert mine({}, [low, high], FMT, Half()) == []
    assert len(mine({}, [low, high], FMT, False)) == 1


def test_non_str_keyword_through_the_c_api():
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    args = (ctypes.py_object * 1)([])
    with pytest.raises(TypeError) as info:
        vectorcall(group, args, 0, (1,))
    assert str(info.value) == "group_by_error_type() keywords must be strings"
    # From Python the interpreter itself refuses first.
    with pytest.raises(TypeError, match="keywords must be strings"):
        group(**{1: []})


FUNCTIONS = {
    "mine_tiered_pairs": (
        ["example", "attempts", "formatter", "min_improvement"],
        ["dict", "list[Attempt]", "ExampleFormatter", "float", "list[ContrastiveExample]"],
        (0.02,),
    ),
    "_make_pair": (
        ["example", "bad", "good", "formatter"],
        ["dict", "Attempt", "Attempt", "ExampleFormatter", "ContrastiveExample"],
        None,
    ),
    "group_by_error_type": (
        ["demonstrations"],
        ["list[ContrastiveExample]", "dict[str, list[ContrastiveExample]]"],
        None,
    ),
    "select_failure_focused_examples": (
        ["results", "floor_fraction"],
        ["list[tuple[dict, list[Attempt], float]]", "float", "list[dict]"],
        (0.3,),
    ),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes_and_signature(name):
    params, annotations, defaults = FUNCTIONS[name]
    f = getattr(mining, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == "tarvik.optimizers.fendrel.mining"
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ is None
    assert list(f.__annotations__) == params + ["return"]
    assert list(f.__annotations__.values()) == annotations
    assert f.__annotations__ is f.__annotations__
    assert f.__code__.co_varnames == tuple(params)
    assert f.__code__.co_argcount == len(params)
    sig = inspect.signature(f)
    assert list(sig.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert [p.annotation for p in sig.parameters.values()] == annotations[:-1]
    assert sig.return_annotation == annotations[-1]
    given = tuple(p.default for p in sig.parameters.values() if p.default is not p.empty)
    assert given == (defaults or ())
    assert repr(f) == f"<function {name} at {id(f):#x}>"
    assert pickle.loads(pickle.dumps(f)) is f
    assert copy.deepcopy(f) is f and copy.copy(f) is f


def test_docstrings():
    assert make_pair.__doc__ == "Create a ContrastiveExample from a bad/good attempt pair."
    assert group.__doc__ == (
        "Group contrastive demonstrations by error_type.\n\n"
        "    Returns a dict mapping error_type -> list of demos.\n"
        '    Demos with empty error_type go into the "" group.\n    '
    )
    assert mine.__doc__.splitlines()[0] == "Extract tiered contrastive pairs from 3+ attempts."
    assert mine.__doc__.endswith("(may include multiple per example).\n    ")
    assert len(mine.__doc__.split("\n")) == 14
    assert select.__doc__.split("\n")[0] == "Select training examples that are high-variability or consistently failing."
    assert select.__doc__.split("\n")[-2] == "        Filtered list of example dicts to use in the next iteration."
    assert len(select.__doc__.split("\n")) == 12
    assert mining.__doc__ == (
        "Mining helpers for Fendrel improvements.\n\n"
        "- Tiered contrastive pair extraction (low->mid, mid->high)\n"
        "- Error-type grouping for rule extraction\n"
    )


def test_binds_as_a_method_and_keeps_function_attributes():
    class Holder:
        grouped = group

    h = Holder()
    assert Holder.grouped is group
    bound = h.grouped
    assert inspect.ismethod(bound) and bound.__func__ is group and bound.__self__ is h
    assert list(inspect.signature(bound).parameters) == []
    with pytest.raises(TypeError, match=r"incorrect type \(expected list, got Holder\)"):
        h.grouped()

    class Selector:
        pick = select

    with pytest.raises(TypeError, match="got Selector"):
        Selector().pick()


def test_function_attributes_are_writable_like_python_functions():
    f = mining.group_by_error_type
    saved = f.__doc__, f.__name__, f.__qualname__
    try:
        f.custom = 1
        assert f.__dict__["custom"] == 1
        f.__doc__ = "changed"
        f.__name__ = "renamed"
        assert (f.__doc__, f.__name__) == ("changed", "renamed")
        with pytest.raises(TypeError):
            f.__qualname__ = 3
        with pytest.raises(AttributeError):
            f.__code__ = None
        # Binding messages keep the function's own name.
        with pytest.raises(TypeError, match=r"^group_by_error_type\(\) takes"):
            f()
    finally:
        f.__doc__, f.__name__, f.__qualname__ = saved
        del f.custom


def test_functions_support_gc_and_weakrefs():
    assert gc.is_tracked(group)
    r = weakref.ref(group)
    assert r() is group
    assert group.__globals__ is vars(mining)
    assert group.__closure__ is None
