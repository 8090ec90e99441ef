"""Mining functions against user code that misbehaves while they run, and reference leaks."""

import gc

import pytest
from leaks import assert_no_leaks

from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

FMT = ExampleFormatter()


def att(value, prediction="out"):
    return Attempt(Score(value), prediction)


class Meddler:
    """A score whose `value` property runs `action` the first `times` reads."""

    def __init__(self, value, action, times=1):
        self._value, self._action, self._times = value, action, times
        self.error_type, self.feedback = "", ""

    @property
    def value(self):
        if self._times:
            self._times -= 1
            self._action()
        return self._value


def test_attempts_cleared_while_selecting():
    attempts = []
    attempts += [Attempt(Meddler(0.2, attempts.clear)), att(0.3), att(0.4)]
    results = [({"id": 1}, attempts, 0.5)]
    # The list's own iteration stops at the new end: only the first score is seen.
    assert mining.select_failure_focused_examples(results) == [{"id": 1}]
    assert attempts == []


def test_results_grown_and_shrunk_while_selecting():
    results = []
    extra = ({"id": "extra"}, [], 0.0)
    results += [({"id": 1}, [Attempt(Meddler(0.2, lambda: results.append(extra)))], 0.2)]
    assert mining.select_failure_focused_examples(results, 1.0) == [{"id": "extra"}, {"id": 1}]

    results = []
    results += [({"id": 1}, [Attempt(Meddler(0.2, lambda: results.clear()))], 0.2), ({"id": 2}, [], 0.0)]
    assert mining.select_failure_focused_examples(results, 1.0) == [{"id": 1}]


def test_attempts_mutated_while_mining():
    attempts = []
    attempts += [Attempt(Meddler(0.9, attempts.clear, times=5)), att(0.1), att(0.5)]
    pairs = mining.mine_tiered_pairs({}, attempts, FMT)
    # sorted() works on its own copy, so every pair is still built.
    assert [(p.bad_score, p.good_score) for p in pairs] == [(0.1, 0.9), (0.1, 0.5), (0.5, 0.9)]


def test_demonstrations_cleared_while_grouping():
    demos = []

    class Demo:
        @property
        def error_type(self):
            demos.clear()
            return "x"

    demos += [Demo(), Demo(), Demo()]
    groups = mining.group_by_error_type(demos)
    assert list(groups) == ["x"] and len(groups["x"]) == 1


def test_formatter_that_deletes_the_pair_builder(monkeypatch):
    namespace = vars(mining)
    monkeypatch.setitem(namespace, "_make_pair", namespace["_make_pair"])

    class Vandal:
        def format_context(self, example):
            namespace.pop("_make_pair", None)
            return "ctx"

    with pytest.raises(NameError, match="name '_make_pair' is not defined"):
        mining.mine_tiered_pairs({}, [att(0.1), att(0.5), att(0.9)], Vandal())


def hostile(**methods):
    return type("Hostile", (), methods)()


def boom(*args):
    raise RuntimeError("hostile")


@pytest.mark.parametrize(
    "call",
    [
        lambda: mining.mine_tiered_pairs({}, [att(hostile(__lt__=boom)), att(hostile(__lt__=boom))], FMT),
        lambda: mining.mine_tiered_pairs({}, [att(0.1), att(0.9)], FMT, hostile(__float__=boom)),
        lambda: mining.select_failure_focused_examples([], hostile(__index__=boom)),
        lambda: mining._make_pair({}, att(0.1, hostile(__bool__=boom)), att(0.9), FMT),
        lambda: mining._make_pair({}, att(0.1, hostile(__str__=boom)), att(0.9), FMT),
        lambda: mining._make_pair({}, Attempt(Score(0.1), "x", hostile(__bool__=boom)), att(0.9), FMT),
        lambda: mining.group_by_error_type([ContrastiveExample("", "", 0, "", 0, hostile(__hash__=boom))]),
        # Two error types that hash alike, so the dict must compare them.
        lambda: mining.group_by_error_type(
            [ContrastiveExample("", "", 0, "", 0, hostile(__hash__=lambda s: 1, __eq__=boom)) for _ in range(2)]
        ),
        lambda: mining.select_failure_focused_examples([({}, hostile(__bool__=boom), 0.5)]),
        lambda: mining.select_failure_focused_examples([({}, [att(0.1)], hostile(__ge__=boom))]),
        lambda: mining.select_failure_focused_examples([({}, [att(0.1)], hostile(__ge__=lambda s, o: hostile(__bool__=boom)))]),
        lambda: mining.select_failure_focused_examples([({}, [att(0.1)], hostile(__ge__=lambda s, o: False, __rsub__=boom))]),
    ],
)
def test_hostile_callbacks_propagate(call):
    with pytest.raises(RuntimeError, match="hostile"):
        call()


def test_wrong_types_from_protocol_methods():
    with pytest.raises(TypeError, match="__float__ returned non-float"):
        mining.mine_tiered_pairs({}, [att(0.1), att(0.9)], FMT, hostile(__float__=lambda s: "x"))
    with pytest.raises(TypeError, match="__str__ returned non-string"):
        mining._make_pair({}, att(0.1, hostile(__str__=lambda s: 1)), att(0.9), FMT)
    with pytest.raises(TypeError, match="__bool__ should return bool"):
        mining._make_pair({}, att(0.1, hostile(__bool__=lambda s: 1)), att(0.9), FMT)


def test_priority_that_cannot_be_negated_or_compared():
    class Odd:
        """best_score whose arithmetic yields an object that supports nothing."""

        def __ge__(self, other):
            return False

        def __rsub__(self, other):
            return object()

    with pytest.raises(TypeError):
        mining.select_failure_focused_examples([({}, [att(0.1), att(0.2)], Odd())])


# ---------------------------------------------------------------------------
# Reference leaks


SCORES = [0.1, 0.5, 0.9, 0.3]
ATTEMPTS = [att(v) for v in SCORES]
EXAMPLE = {"q": "x"}
RESULTS = [(EXAMPLE, ATTEMPTS, 0.9), ({"q": 2}, [], 0.0), (EXAMPLE, ATTEMPTS[:1], 0.95)]


class Custom(float):
    def __rsub__(self, other):
        return Custom(float(other) - float(self))

    def __add__(self, other):
        return Custom(float(self) + float(other))


@pytest.mark.parametrize(
    "call",
    [
        lambda: mining.mine_tiered_pairs(EXAMPLE, ATTEMPTS, FMT),
        lambda: mining.mine_tiered_pairs(EXAMPLE, ATTEMPTS, FMT, min_improvement=-1),
        lambda: mining.mine_tiered_pairs(EXAMPLE, ATTEMPTS + [object()], FMT),
        lambda: mining.mine_tiered_pairs(EXAMPLE, ATTEMPTS, None),
        lambda: mining._make_pair(EXAMPLE, ATTEMPTS[0], ATTEMPTS[1], FMT),
        lambda: mining._make_pair(EXAMPLE, ATTEMPTS[0], object(), FMT),
        lambda: mining.group_by_error_type(ATTEMPTS),
        lambda: mining.group_by_error_type([s.score for s in ATTEMPTS] * 3),
        lambda: mining.select_failure_focused_examples(RESULTS),
        lambda: mining.select_failure_focused_examples(RESULTS + [(EXAMPLE, ATTEMPTS, Custom(0.2))], 1.0),
        lambda: mining.select_failure_focused_examples(RESULTS + [(1, 2)]),
        lambda: mining.select_failure_focused_examples(RESULTS, float("nan")),
        lambda: mining.select_failure_focused_examples(RESULTS, floor_fraction="x"),
        lambda: mining.mine_tiered_pairs(EXAMPLE, ATTEMPTS, FMT, bogus=1),
    ],
)
def test_no_reference_leaks(call):
    assert_no_leaks(call, EXAMPLE, FMT, *ATTEMPTS, *(a.score for a in ATTEMPTS), *(a.score.value for a in ATTEMPTS))


def test_key_functions_are_collected():
    before = len([o for o in gc.get_objects() if type(o) is type(mining.mine_tiered_pairs)])
    for _ in range(50):
        mining.mine_tiered_pairs(EXAMPLE, ATTEMPTS, FMT)
        mining.select_failure_focused_examples(RESULTS + [(EXAMPLE, ATTEMPTS, Custom(0.2))], 1.0)
    gc.collect()
    after = len([o for o in gc.get_objects() if type(o) is type(mining.mine_tiered_pairs)])
    assert after == before
