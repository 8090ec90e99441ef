"""What the mining functions compute, the order in which they read, and how they fail."""

import math

import pytest

from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

FMT = ExampleFormatter()


def att(value, prediction="out", reasoning="", error_type="", feedback=""):
    return Attempt(Score(value, error_type, feedback), prediction, reasoning)


def scores_of(pairs):
    return [(p.bad_score, p.good_score) for p in pairs]


@pytest.fixture
def restore_globals():
    saved = dict(vars(mining))
    yield vars(mining)
    vars(mining).clear()
    vars(mining).update(saved)


class Log:
    """Objects whose attribute reads are recorded, in order, in one shared list."""

    def __init__(self):
        self.reads = []

    def obj(self, label, **attrs):
        log = self.reads

        class Recorded:
            def __getattribute__(self, name):
                if name in attrs:
                    log.append(f"{label}.{name}")
                    return attrs[name]
                return object.__getattribute__(self, name)

        return Recorded()


# ---------------------------------------------------------------------------
# mine_tiered_pairs


@pytest.mark.parametrize(
    "values, threshold, expected",
    [
        ([], 0.02, []),
        ([0.5], 0.02, []),
        ([0.1, 0.5], 0.02, [(0.1, 0.5)]),
        ([0.5, 0.1], 0.02, [(0.1, 0.5)]),
        ([0.3, 0.3], 0.02, []),
        ([0.3, 0.3], 0, [(0.3, 0.3)]),
        ([0.2, 0.5, 0.9], 0.02, [(0.2, 0.9), (0.2, 0.5), (0.5, 0.9)]),
        ([0.9, 0.2, 0.5], 0.02, [(0.2, 0.9), (0.2, 0.5), (0.5, 0.9)]),
        ([0.5, 0.51, 0.9], 0.02, [(0.5, 0.9), (0.51, 0.9)]),
        ([0.1, 0.11, 0.12], 0.02, []),  # 0.12 - 0.1 is just below 0.02 in doubles
        ([0.5, 0.52], 0.02, [(0.5, 0.52)]),  # 0.52 - 0.5 is just above
        ([0.4, 0.1, 0.3, 0.2], -1, [(0.1, 0.4), (0.1, 0.2), (0.2, 0.3), (0.3, 0.4)]),
        ([1, 3, 2], 0.5, [(1, 3), (1, 2), (2, 3)]),  # int scores against the float threshold
        ([0.0, 0.5, 1.0], 0.5, [(0.0, 1.0), (0.0, 0.5), (0.5, 1.0)]),  # >=, not >
    ],
)
def test_mine_tiered_pairs(values, threshold, expected):
    attempts = [att(v) for v in values]
    before = list(attempts)
    assert scores_of(mining.mine_tiered_pairs({"q": 1}, attempts, FMT, threshold)) == expected
    assert attempts == before


def test_fewer_than_two_attempts_touch_nothing():
    class NoScore:
        pass

    assert mining.mine_tiered_pairs({}, [NoScore()], None) == []
    assert mining.mine_tiered_pairs({}, [], None) == []


def test_ties_keep_input_order():
    first, second, third = att(0.5, "first"), att(0.5, "second"), att(0.5, "third")
    pairs = mining.mine_tiered_pairs({}, [first, second, third], FMT, 0)
    # worst is the first of the lowest, best the last of the highest.
    assert [(p.bad_output, p.good_output) for p in pairs] == [
        ("first", "third"),
        ("first", "second"),
        ("second", "third"),
    ]


def test_repeated_attempt_object_gives_the_worst_to_best_pair_once():
    a, b = att(0.2, "a"), att(0.8, "b")
    pairs = mining.mine_tiered_pairs({}, [a, b, a], FMT)
    assert [(p.bad_output, p.good_output) for p in pairs] == [("a", "b")]


def test_example_and_formatter_are_handed_to_the_global_pair_builder(restore_globals):
    calls = []
    example, formatter = {"q": 1}, object()
    restore_globals["_make_pair"] = lambda *args: calls.append(args) or len(calls)
    low, high = att(0.1), att(0.9)
    assert mining.mine_tiered_pairs(example, [high, low], formatter) == [1]
    assert calls == [(example, low, high, formatter)]
    del restore_globals["_make_pair"]
    with pytest.raises(NameError, match="^name '_make_pair' is not defined$"):
        mining.mine_tiered_pairs(example, [high, low], formatter)
    # No qualifying pair: the global is never needed.
    assert mining.mine_tiered_pairs(example, [low, low], formatter) == []


def test_score_reads_and_comparisons_in_order(restore_globals):
    log = []
    restore_globals["_make_pair"] = lambda ex, bad, good, fmt: log.append("pair")

    class Value:
        def __init__(self, v):
            self.v = v

        def __lt__(self, other):
            return self.v < other.v

        def __sub__(self, other):
            log.append(f"{self.v}-{other.v}")
            return self.v - other.v

    class Tracked:
        def __init__(self, v):
            self._v = Value(v)

        @property
        def value(self):
            log.append(f"read {self._v.v}")
            return self._v

    attempts = [Attempt(Tracked(v), "x") for v in (0.9, 0.2, 0.5)]
    mining.mine_tiered_pairs({}, attempts, FMT)
    assert log == [
        "read 0.9", "read 0.2", "read 0.5",  # the sort key, once per attempt in input order
        "read 0.9", "read 0.2", "0.9-0.2", "pair",  # worst to best: best read first
        "read 0.5", "read 0.2", "0.5-0.2", "pair",
        "read 0.9", "read 0.5", "0.9-0.5", "pair",
    ]


@pytest.mark.parametrize(
    "attempts, error",
    [
        ([att(0.1), object()], AttributeError),
        ([att(0.1), Attempt(Score("high"), "x")], TypeError),  # cannot be ordered
        ([att(0.1), Attempt(Score(None), "x"), att(0.2)], TypeError),
    ],
)
def test_mine_tiered_pairs_errors_propagate(attempts, error):
    with pytest.raises(error):
        mining.mine_tiered_pairs({}, attempts, FMT)


def test_formatter_failure_propagates():
    with pytest.raises(AttributeError, match="format_context"):
        mining.mine_tiered_pairs({}, [att(0.1), att(0.9)], None)


# ---------------------------------------------------------------------------
# _make_pair


def test_make_pair_fields():
    bad = att(0.2, "bad answer", ["step"], "wrong_format", None)
    good = att(0.9, {"answer": 42}, "because")
    pair = mining._make_pair({"question": "q?"}, bad, good, FMT)
    assert isinstance(pair, ContrastiveExample)
    assert pair.context == FMT.format_context({"question": "q?"})
    assert (pair.bad_output, pair.good_output) == ("bad answer", "{'answer': 42}")
    assert (pair.bad_score, pair.good_score) == (0.2, 0.9)
    assert (pair.error_type, pair.feedback) == ("wrong_format", None)
    assert pair.bad_reasoning is bad.reasoning
    assert pair.good_reasoning == "because"


@pytest.mark.parametrize(
    "prediction, expected",
    [
        (None, ""),
        ("", ""),
        (0, ""),
        ("x" * 500, "x" * 500),
        ("x" * 501, "x" * 500),
        ("é" * 500, "é" * 500),
        ("é" * 700, "é" * 500),
        (12.5, "12.5"),
        (list(range(300)), str(list(range(300)))[:500]),
    ],
)
def test_outputs_are_text_cut_to_500_characters(prediction, expected):
    pair = mining._make_pair({}, att(0.1, prediction), att(0.9, "ok"), FMT)
    assert pair.bad_output == expected
    assert type(pair.bad_output) is str


def test_reasoning_and_same_attempt_on_both_sides():
    a = att(0.4, "same", None)
    pair = mining._make_pair({}, a, a, FMT)
    assert (pair.bad_output, pair.good_output) == ("same", "same")
    assert (pair.bad_score, pair.good_score) == (0.4, 0.4)
    assert (pair.bad_reasoning, pair.good_reasoning) == ("", "")


def test_make_pair_reads_in_order():
    log = Log()
    bad_score = log.obj("bad.score", value=0.1, error_type="e", feedback="f")
    good_score = log.obj("good.score", value=0.9, error_type="ignored", feedback="ignored")
    bad = log.obj("bad", prediction="p", score=bad_score, reasoning="r")
    good = log.obj("good", prediction="", score=good_score, reasoning="")
    formatter = log.obj("formatter", format_context=lambda ex: log.reads.append("format") or "ctx")
    mining._make_pair({}, bad, good, formatter)
    assert log.reads == [
        "formatter.format_context", "format",
        "bad.prediction", "bad.prediction",
        "bad.score", "bad.score.value",
        "good.prediction",  # false: read once
        "good.score", "good.score.value",
        "bad.score", "bad.score.error_type",
        "bad.score", "bad.score.feedback",
        "bad.reasoning",
        "good.reasoning",
    ]


def test_make_pair_calls_the_global_record_type_by_keyword(restore_globals):
    restore_globals["ContrastiveExample"] = dict
    pair = mining._make_pair({}, att(0.1, "b", "", "t", "fb"), att(0.9, "g"), FMT)
    assert list(pair) == [
        "context", "bad_output", "bad_score", "good_output", "good_score",
        "error_type", "feedback", "bad_reasoning", "good_reasoning",
    ]
    del restore_globals["ContrastiveExample"]
    with pytest.raises(NameError, match="^name 'ContrastiveExample' is not defined$"):
        mining._make_pair({}, att(0.1), att(0.9), FMT)


def test_formatter_runs_before_the_attempts_are_read():
    class Boom:
        def format_context(self, example):
            raise RuntimeError("formatter failed")

    with pytest.raises(RuntimeError, match="formatter failed"):
        mining._make_pair({}, object(), object(), Boom())


@pytest.mark.parametrize(
    "prediction, error",
    [
        (type("BadBool", (), {"__bool__": lambda self: 1 / 0})(), ZeroDivisionError),
        (type("BadStr", (), {"__str__": lambda self: 42})(), TypeError),
        (type("RaisingStr", (), {"__str__": lambda self: 1 / 0})(), ZeroDivisionError),
    ],
)
def test_prediction_protocol_errors_propagate(prediction, error):
    with pytest.raises(error):
        mining._make_pair({}, att(0.1, prediction), att(0.9), FMT)


def test_str_subclass_prediction_is_converted():
    class Loud(str):
        def __str__(self):
            return "LOUD"

    pair = mining._make_pair({}, att(0.1, Loud("quiet")), att(0.9), FMT)
    assert pair.bad_output == "LOUD"


# ---------------------------------------------------------------------------
# group_by_error_type


class Demo:
    def __init__(self, error_type):
        self.error_type = error_type


def test_group_by_error_type_order_and_identity():
    demos = [Demo("x"), Demo(""), Demo("x"), Demo("y"), Demo(None)]
    demos.append(demos[0])
    groups = mining.group_by_error_type(demos)
    assert list(groups) == ["x", "", "y", None]
    assert groups["x"] == [demos[0], demos[2], demos[0]]
    assert all(a is b for a, b in zip(groups["x"], [demos[0], demos[2], demos[0]]))
    assert sum(map(len, groups.values())) == len(demos)
    assert mining.group_by_error_type([]) == {}


def test_equal_keys_share_a_group():
    a, b = "".join(["ty", "pe"]), "".join(["t", "ype"])
    assert a is not b
    groups = mining.group_by_error_type([Demo(a), Demo(b), Demo(1), Demo(1.0)])
    assert list(groups) == ["type", 1] and len(groups["type"]) == 2 and len(groups[1]) == 2


def test_group_errors():
    with pytest.raises(AttributeError):
        mining.group_by_error_type([Demo("x"), object()])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        mining.group_by_error_type([Demo([])])

    class BadHash:
        def __hash__(self):
            raise RuntimeError("no hash")

    with pytest.raises(RuntimeError, match="no hash"):
        mining.group_by_error_type([Demo(BadHash())])


# ---------------------------------------------------------------------------
# select_failure_focused_examples


def solve(example, values, best):
    return (example, [att(v) for v in values], best)


E = [{"id": i} for i in range(1, 6)]
WORKED = [
    solve(E[0], [0.25, 0.75], 0.75),
    solve(E[1], [], 0.0),
    solve(E[2], [0.95, 0.95], 0.95),
    solve(E[3], [0.9], 0.9),
    solve(E[4], [0.5, 0.5], 0.5),
]


@pytest.mark.parametrize(
    "results, floor_fraction, expected",
    [
        (WORKED, 0.3, [E[1], E[0], E[4]]),
        (WORKED, 0.9, [E[1], E[0], E[4], E[2]]),
        (WORKED, 1.0, [E[1], E[0], E[4], E[2], E[3]]),
        ([], 0.3, []),
        ([solve(E[0], [1.0], 1.0), solve(E[1], [0.95], 0.95)], 1.0, [E[0], E[1]]),
        ([solve(E[0], [1.0], 1.0), solve(E[1], [0.95], 0.95)], 0.3, [E[0]]),
        ([solve(E[0], [1.0], 1.0), solve(E[1], [0.95], 0.95)], -5, [E[0]]),
        # Spread of exactly 0.1 is not mastered: priority (1.0 - 0.95) + 0.1.
        ([solve(E[0], [0.0, 0.1], 0.95), solve(E[1], [1.0], 1.0)], 0.3, [E[0]]),
        # A non-mastered example can rank at or below 0.0 and is then only a floor pick.
        ([solve(E[0], [0.25, 0.5], 1.5), solve(E[1], [1.0], 1.0)], 1.0, [E[1], E[0]]),
        ([solve(E[0], [0.25, 0.5], 1.5), solve(E[1], [0.2], 0.2)], 0.3, [E[1]]),
        # A list triple works like a tuple; the same example can come back twice.
        ([list(solve(E[0], [0.1], 0.1)), solve(E[0], [0.2], 0.2)], 0.3, [E[0], E[0]]),
    ],
)
def test_select(results, floor_fraction, expected):
    chosen = mining.select_failure_focused_examples(results, floor_fraction)
    assert chosen == expected
    assert all(a is b for a, b in zip(chosen, expected))


def test_select_returns_a_new_list_and_leaves_inputs_alone():
    results = list(WORKED)
    first = mining.select_failure_focused_examples(results)
    second = mining.select_failure_focused_examples(results)
    assert first == second and first is not second
    assert results == WORKED


def test_no_attempts_never_looks_at_best_score():
    class Untouchable:
        def __ge__(self, other):
            raise AssertionError("compared")

    assert mining.select_failure_focused_examples([(E[0], [], Untouchable()), (E[1], None, None)]) == [E[0], E[1]]


@pytest.mark.parametrize(
    "results, floor_fraction, error, message",
    [
        (WORKED, math.nan, ValueError, "cannot convert float NaN to integer"),
        (WORKED, math.inf, OverflowError, "cannot convert float infinity to integer"),
        ([], math.inf, ValueError, "cannot convert float NaN to integer"),
        ([(E[0], [])], 0.3, ValueError, "need more than 2 values to unpack"),
        ([(E[0],)], 0.3, ValueError, "need more than 1 value to unpack"),
        ([()], 0.3, ValueError, "need more than 0 values to unpack"),
        ([(E[0], [], 0.0, 1)], 0.3, ValueError, r"too many values to unpack \(expected 3\)"),
        ([iter([E[0], [], 0.0, 1])], 0.3, ValueError, r"too many values to unpack \(expected 3\)"),
        ([iter([E[0]])], 0.3, ValueError, "need more than 1 value to unpack"),
        ([5], 0.3, TypeError, "'int' object is not iterable"),
        ([(E[0], [object()], 0.5)], 0.3, AttributeError, "score"),
        ([(E[0], [att("a"), att(1)], 0.5)], 0.3, TypeError, "not supported between"),
        ([(E[0], [att("a"), att("b")], 0.5)], 0.3, TypeError, "unsupported operand"),
        ([(E[0], [att(0.1)], "best")], 0.3, TypeError, "not supported between"),
    ],
)
def test_select_errors(results, floor_fraction, error, message):
    with pytest.raises(error, match=message):
        mining.select_failure_focused_examples(results, floor_fraction)


def test_bad_floor_fraction_is_reported_before_bad_results():
    with pytest.raises(TypeError, match="must be real number"):
        mining.select_failure_focused_examples(None, "x")


def test_any_iterable_of_three_and_any_iterable_of_attempts():
    def triple():
        yield E[0]
        yield (att(v) for v in (0.1, 0.9))
        yield 0.9

    assert mining.select_failure_focused_examples([triple()]) == [E[0]]
