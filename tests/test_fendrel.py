"""Fendrel on the simulated world: it improves programs, keeps to its budget, and is repeatable."""

import json
import logging
import os
import threading
import warnings

import dspy
import pytest
from dspy.utils import DummyLM
from simworld import SimLM, make_task

from tarvik.optimizers.core.predictors import read_predictors
from tarvik.optimizers.fendrel import Fendrel


def sim_answers_tasks():
    """Whether the simulated LM recognises this DSPy's task prompts (it reads their format)."""
    task = make_task("single", 0)
    with dspy.context(lm=SimLM(0)):
        answer = task.program()(**task.test[0].inputs()).answer
    return len(str(answer).split()) <= 3


pytestmark = pytest.mark.skipif(
    not sim_answers_tasks(), reason=f"simworld's LM does not read DSPy {dspy.__version__}'s task prompts"
)


@pytest.fixture(autouse=True)
def quiet_dspy():
    # ReAct and the adapters log parse fallbacks at WARNING; the tests read Fendrel's own records.
    logging.getLogger("dspy").setLevel(logging.ERROR)


def heldout(task, program, lm):
    """Mean score on the test split, one deterministic run per example."""
    with dspy.context(lm=lm):
        return sum(task.metric(ex, program(**ex.inputs())).score for ex in task.test) / len(task.test)


def as_dict(demo):
    # A loaded program's demos are dicts in some DSPy releases, Examples in others.
    return demo.toDict() if isinstance(demo, dspy.Example) else dict(demo)


def summary(best):
    """What a run decided: the records, rules and demos (not its timing)."""
    d = best.detailed_results.to_dict()
    d.pop("seconds")
    return d


def compile_on(task, lm, metric=None, **kw):
    kw.setdefault("display_progress", False)
    kw.setdefault("num_threads", 4)
    with dspy.context(lm=lm):
        return Fendrel(metric or task.metric, **kw).compile(task.program(), trainset=task.train, valset=task.val)


@pytest.mark.parametrize("feedback", [True, False], ids=["feedback", "bare-float"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_heldout_score_rises(seed, feedback):
    task = make_task("single", seed)
    lm = SimLM(seed)
    metric = task.metric if feedback else task.poor_metric
    with dspy.context(lm=lm):
        best = Fendrel(metric, max_lm_calls=150, seed=seed, num_threads=4, display_progress=False).compile(
            task.program(), trainset=task.train, valset=task.val
        )
    before, after = heldout(task, task.program(), lm), heldout(task, best, lm)
    assert after >= before + 0.15, (before, after)
    d = best.detailed_results
    assert d.best_score > d.baseline_score
    assert d.rules["generate.predict"], "the improvement comes with rules"
    assert d.accepted >= 1


def test_targets_limit_what_is_edited():
    task = make_task("list", 0)
    best = compile_on(task, SimLM(0), max_lm_calls=200, targets=["steps[1]"])
    got, student = read_predictors(best), read_predictors(task.program())
    assert got["steps[0]"] == student["steps[0]"]
    assert got["steps[1]"] != student["steps[1]"]
    assert all(s.targets in ([], ["steps[1]"]) for s in best.detailed_results.steps)


@pytest.mark.parametrize("family", ["pipeline", "list", "react"])
def test_multi_step_programs_improve(family):
    task = make_task(family, 0)
    lm = SimLM(0)
    best = compile_on(task, lm, max_lm_calls=300)
    assert heldout(task, best, lm) > heldout(task, task.program(), lm) + 0.1


def test_pipeline_rules_go_to_the_step_that_causes_the_errors():
    # The pipeline's errors come from its query writer: the search then finds the wrong passages,
    # and the answerer, reading them, answers wrongly without being at fault.
    task = make_task("pipeline", 0)
    best = compile_on(task, SimLM(0), max_lm_calls=300)
    d = best.detailed_results
    assert d.rules["write_query"]
    blamed = [s.pairs.get("write_query", {}) for s in d.steps]
    assert sum(sum(p.values()) for p in blamed) > 0


@pytest.mark.parametrize("budget", [60, 140, 1500])
def test_budget_holds_and_is_counted(budget):
    task = make_task("pipeline", 1)
    lm = SimLM(1)
    opt = Fendrel(task.metric, max_lm_calls=budget, display_progress=False)
    with dspy.context(lm=lm), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        estimate = opt.estimate(task.program(), trainset=task.train, valset=task.val)
        assert lm.counter.calls == 0, "estimate() makes no call"
        assert {"baseline_calls", "solve_calls", "reflection_calls", "gate_calls", "validation_calls"} <= estimate.keys()
        assert estimate["total_calls"] <= budget
        # The estimate plans for the budget, not for auto's preset of steps.
        assert estimate["total_calls"] >= 0.8 * budget
        best = opt.compile(task.program(), trainset=task.train, valset=task.val)
    d = best.detailed_results
    assert d.total_calls <= budget
    # The counts are the LM's own: every task and reflection call, nothing missed.
    assert d.task_calls == lm.counter.task_calls
    assert d.reflection_calls == lm.counter.helper_calls
    assert d.total_calls == lm.counter.calls
    seen = {i for s in d.steps for i in s.batch}
    assert (d.stop_reason == "budget" or (d.stop_reason == "perfect" and d.best_score == 1.0)
            or (d.stop_reason == "no new evidence" and len(seen) == len(task.train)))
    assert sum(s.calls for s in d.steps) + d.baseline_calls == d.total_calls


@pytest.mark.parametrize("judge_is", ["its own LM", "the reflection LM"])
def test_a_judges_calls_are_the_metrics_and_do_not_spend_the_budget(judge_is):
    # A metric that asks an LM (here it asks, then scores as the task's judge does): its calls are
    # counted apart. Counted as the program's, the judge's five verdicts on each of the baseline's
    # first runs made a one-call program cost six calls a run, and 60 calls planned no step.
    task = make_task("single", 0)
    lm, reflection = SimLM(0), SimLM(1)
    judge_lm = SimLM(2) if judge_is == "its own LM" else reflection
    judge = dspy.Predict("question, answer -> verdict")
    asked = [0]

    def metric(example, pred, trace=None, pred_name=None, pred_trace=None):
        before = judge_lm.counter.calls
        with dspy.context(lm=judge_lm):
            judge(question=example.question, answer=str(pred.answer))
        asked[0] += judge_lm.counter.calls - before
        return task.metric(example, pred)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        best = compile_on(task, lm, metric, reflection_lm=reflection, max_lm_calls=60, num_threads=1)
    d = best.detailed_results
    assert d.plan["calls_per_run"] == 1.0
    assert d.metric_lm_calls == asked[0] > 0
    assert d.task_calls == lm.counter.calls
    assert d.reflection_calls == reflection.counter.calls - (asked[0] if judge_lm is reflection else 0)
    assert 0.8 * 60 <= d.total_calls <= 60
    assert d.accepted >= 1 and d.best_score > d.baseline_score


@pytest.mark.parametrize(
    "family, poor, kwargs, broad",
    [
        ("single", False, {}, True),  # feedback, and the planned steps would not see the trainset
        ("list", False, {}, True),
        ("list", True, {}, True),  # no feedback, but the budget pays for one step only
        ("large", False, {}, True),  # the baseline fails nowhere, its right runs' feedback tells
        ("single", True, {}, False),  # no feedback and several steps: batches as planned
        ("single", False, {"batch_size": 6}, False),  # the user's batch size is kept
        ("single", False, {"max_lm_calls": 300}, False),  # a budget that sees the trainset anyway
        ("pipeline", False, {"max_lm_calls": 300}, False),  # or most of it (20 of 24), in four steps
    ],
)
def test_small_budget_makes_the_first_step_broad(family, poor, kwargs, broad):
    task = make_task(family, 0)
    lm = SimLM(0)
    kwargs = {"max_lm_calls": 60, "max_labelled_demos": 0, **kwargs}  # no labelled first step
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        best = compile_on(task, lm, metric=task.poor_metric if poor else task.metric, **kwargs)
    d = best.detailed_results
    plan = d.plan
    if family == "large":
        assert d.baseline_score == 1.0
    first = next(s for s in d.steps if s.batch)  # the first step that solves examples
    if broad:
        assert plan["first_batch"] == len(task.train)
        assert len(first.batch) > plan["batch_size"]
        assert first.verdict != "out of budget"
        if poor:  # without feedback the broad step's perfect runs give every predictor demos
            assert set(first.demos_proposed) == set(d.demos)
    else:
        assert plan["first_batch"] == plan["batch_size"]
    assert d.total_calls <= kwargs["max_lm_calls"]


@pytest.mark.parametrize(
    "family, seed, ungated",
    [
        ("deep", 1, True),  # four calls a run: three examples beside a gate of three, or seven alone
        ("deep", 2, True),  # the student is right on all four validation examples: a tie must pass
        ("modules", 1, False),  # room for more than a gate's floor of examples: the gate stays
    ],
)
def test_a_broad_step_too_small_for_its_paired_gate_spends_it_on_examples(family, seed, ungated):
    task = make_task(family, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        best = compile_on(task, SimLM(seed), max_lm_calls=60, seed=seed, max_labelled_demos=0)  # a gate to see
    d = best.detailed_results
    first = next(s for s in d.steps if s.batch)
    assert d.total_calls <= 60
    if not ungated:
        assert first.incumbent_batch_score is not None
        return
    assert first.incumbent_batch_score is None and first.candidate_batch_score is None
    assert len(first.batch) >= 4 > d.plan["batch_size"]
    # Three kinds of mistake, each mended at its own step, and judged on validation alone.
    assert first.verdict == "accepted" and first.candidate_val_score >= first.incumbent_val_score
    assert {"parse", "convert", "price.predict"} <= set(d.rules) and all(d.rules[n] for n in ("convert", "price.predict"))


@pytest.mark.filterwarnings("ignore:max_lm_calls=")
@pytest.mark.parametrize("seed", [0, 1, 5])
def test_a_first_step_with_the_labels_keeps_no_room_to_gate_the_examples_they_show(seed):
    # Predictors in a dict and a module at 60 calls: the one step brings the training labels as
    # demos, and its paired gate leaves out the examples they show. The room it would have kept
    # for gating them goes to more examples: no more than a run's calls are left unspent.
    task = make_task("modules", seed)
    best = compile_on(task, SimLM(seed), max_lm_calls=60, seed=seed, num_threads=1)
    d = best.detailed_results
    (step,) = d.steps
    assert step.demos_proposed and step.verdict == "accepted"
    assert 60 - d.plan["calls_per_run"] <= d.total_calls <= 60


def test_small_budget_warns_and_no_budget_is_an_error():
    task = make_task("single", 0)
    lm = SimLM(0)
    with dspy.context(lm=lm):
        with pytest.warns(UserWarning, match="only 1 proposal"):
            Fendrel(task.metric, max_lm_calls=30, display_progress=False).compile(
                task.program(), trainset=task.train, valset=task.val
            )
        calls = lm.counter.calls
        with pytest.raises(ValueError, match="cannot pay for the baseline.*raise it to at least 4"):
            Fendrel(task.metric, max_lm_calls=3).compile(task.program(), trainset=task.train, valset=task.val)
        assert lm.counter.calls == calls


@pytest.mark.parametrize(
    "family, budget, cut",
    [
        ("deep", 60, r"the first step's paired gate"),  # four calls a run: a step with no paired gate
        ("modules", 60, r"examples per step"),
        ("single", 10, "only demos from the training labels"),  # no rule step fits at all
        ("deep", 40, "only demos from the training labels"),  # nor labelled demos: the student
    ],
)
def test_a_budget_that_pays_for_the_baseline_gives_a_result(family, budget, cut):
    task = make_task(family, 0)
    lm = SimLM(0)
    with dspy.context(lm=lm), pytest.warns(UserWarning, match=f"cannot pay for a full step.*left out: .*{cut}"):
        best = Fendrel(task.metric, max_lm_calls=budget, display_progress=False).compile(
            task.program(), trainset=task.train, valset=task.val
        )
    d = best.detailed_results
    assert d.total_calls <= budget and d.best_score >= d.baseline_score
    if family != "deep" or budget >= 60:
        assert d.best_score > d.baseline_score


def test_thread_count_does_not_change_the_result():
    task = make_task("list", 2)
    runs = [summary(compile_on(task, SimLM(2), max_lm_calls=160, num_threads=n)) for n in (1, 7)]
    assert runs[0] == runs[1]
    assert runs[0]["accepted"] >= 1


@pytest.mark.parametrize("family", ["single", "react"])
def test_resume_equals_uninterrupted(tmp_path, family):
    # The agent's calls hold a History, its tools and tool calls: the state file keeps their JSON form.
    task = make_task(family, 1)
    whole = summary(compile_on(task, SimLM(1), max_steps=4, log_dir=tmp_path / "whole"))

    # Stop the first run in its third step (Ctrl-C arrives as KeyboardInterrupt in a metric call),
    # then run again with the same log_dir.
    lm = SimLM(1)
    first_two = sum(s["calls"] for s in whole["steps"][:2]) + whole["baseline_calls"]

    def interrupting(example, pred, trace=None):
        if lm.counter.calls > first_two + 2:
            raise KeyboardInterrupt
        return task.metric(example, pred)

    with dspy.context(lm=lm):
        stopped = Fendrel(interrupting, max_steps=4, log_dir=tmp_path / "resumed", display_progress=False,
                          num_threads=4).compile(task.program(), trainset=task.train, valset=task.val)
    assert stopped.detailed_results.stop_reason == "interrupted"
    assert len(stopped.detailed_results.steps) == 2
    again = SimLM(1)
    resumed = summary(compile_on(task, again, max_steps=4, log_dir=tmp_path / "resumed"))
    # The interrupted step's calls were made, and the resumed run counts them.
    assert resumed["total_calls"] == lm.counter.calls + again.counter.calls > whole["total_calls"]
    counts = ("task_calls", "total_calls")
    assert {k: v for k, v in resumed.items() if k not in counts} == {k: v for k, v in whole.items() if k not in counts}
    def report(path):
        return [line for line in path.read_text().splitlines() if not line.startswith("- calls: ")]

    assert report(tmp_path / "resumed" / "rules.md") == report(tmp_path / "whole" / "rules.md")
    # A finished run's log_dir gives its result back without a call.
    lm = SimLM(1)
    assert summary(compile_on(task, lm, max_steps=4, log_dir=tmp_path / "whole")) == whole
    assert lm.counter.calls == 0


def test_time_limit_stops_between_steps():
    task = make_task("single", 0)
    best = compile_on(task, SimLM(0), max_seconds=1e-6, auto=None)
    d = best.detailed_results
    assert d.stop_reason == "time"
    assert d.steps == [] and d.total_calls == d.baseline_calls > 0


def edit_state(edit):
    def go(path):
        saved = json.loads(path.read_text())
        edit(saved)
        path.write_text(json.dumps(saved))
    return go


def first_run(saved):
    return next(iter(saved["state"]["incumbent_runs"].values()))[0]


@pytest.mark.parametrize(
    "spoil, kwargs, match",
    [
        (None, {"attempts": 2}, "other settings, data or program"),
        (edit_state(lambda s: s.update(fingerprint="0" * 64)), {}, "other settings, data or program"),
        (lambda p: p.write_text(p.read_text()[: len(p.read_text()) // 2]), {}, "not valid JSON"),
        (lambda p: p.write_bytes(b"\x80\x04\x95 not text"), {}, "not valid JSON"),
        (edit_state(lambda s: s.update(version=1)), {}, "not written by this version"),
        (lambda p: p.write_text("[]"), {}, "not written by this version"),
        (edit_state(lambda s: s["state"].pop("cursor")), {}, r"state: 'cursor' is missing"),
        (edit_state(lambda s: first_run(s)["score"].update(value="1.0")), {}, r"\.score\.value: expected a number, found str"),
        (edit_state(lambda s: first_run(s)["calls"][0].update(inputs=[])), {}, r"calls\[0\]\.inputs: expected an object"),
        (edit_state(lambda s: s["state"]["unfixed"].update(x=1)), {}, "expected example numbers as keys"),
        (edit_state(lambda s: s["state"]["records"][0].update(step=True)), {}, r"records\[0\]\.step: expected an integer, found bool"),
        (edit_state(lambda s: s["state"].update(batch=[1000000])), {}, r"state\.batch\[0\]: 1000000 is not an example of the trainset of 24"),
        (edit_state(lambda s: s["state"].update(batch=[-1])), {}, r"state\.batch\[0\]: expected an integer from 0 to 2\*\*63 - 1, found -1"),
        (edit_state(lambda s: s["state"].update(step=-2)), {}, r"state\.step: expected an integer from 0"),
        (edit_state(lambda s: s["state"].update(cursor=10**400)), {}, r"state\.cursor: .* found a 401-digit number"),
        (edit_state(lambda s: s["state"]["unfixed"].update({"9" * 400: 1})), {}, r"state\.unfixed: expected example numbers as keys"),
        (edit_state(lambda s: first_run(s).update(example=99)), {}, r"\.example: expected \d+, found 99"),
        (edit_state(lambda s: s["state"].update(val_size=17)), {}, r"state\.val_size: 17 is more than the validation set's 16"),
        (edit_state(lambda s: s["state"].update(best_val=1e400)), {}, r"state\.best_val: expected a score from 0 to 1"),
        (lambda p: (p.unlink(), os.mkfifo(p)), {}, "not a regular file"),
        (lambda p: (p.rename(p.with_name("elsewhere.json")), p.symlink_to(p.with_name("elsewhere.json"))), {}, "symbolic link"),
    ],
    ids=["other-settings", "other-fingerprint", "torn", "binary", "old-version", "not-an-object",
         "missing-field", "wrong-type", "wrong-container", "bad-key", "bool-for-int", "index-beyond-trainset",
         "negative-index", "negative-step", "400-digits", "huge-key", "run-at-another-example", "val-size",
         "score-overflow", "fifo", "symlink"],
)
def test_unusable_state_file_is_refused_before_any_call(tmp_path, spoil, kwargs, match):
    task = make_task("single", 0)
    compile_on(task, SimLM(0), max_steps=2, log_dir=tmp_path)  # a labelled step, then one with runs
    path = tmp_path / "fendrel-state.json"
    if spoil is not None:
        spoil(path)
    lm = SimLM(0)
    with pytest.raises(ValueError, match=match) as err:
        compile_on(task, lm, max_steps=3, log_dir=tmp_path, **kwargs)
    assert str(path) in str(err.value)
    assert lm.counter.calls == 0


class _Planted:
    """Unpickling this creates ``marker``: proof that a pickle was loaded."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (str(self.marker), "w"))


def test_old_pickled_state_is_never_loaded(tmp_path, caplog):
    import pickle

    task = make_task("single", 0)
    marker = tmp_path / "unpickled"
    (tmp_path / "fendrel-state.pkl").write_bytes(pickle.dumps(_Planted(marker)))
    fresh = summary(compile_on(task, SimLM(0), max_steps=1))
    with caplog.at_level(logging.WARNING, logger="tarvik.optimizers"):
        best = compile_on(task, SimLM(0), max_steps=1, log_dir=tmp_path)
    assert not marker.exists()
    assert any("fendrel-state.pkl" in r.getMessage() and "not read" in r.getMessage() for r in caplog.records)
    assert summary(best) == fresh  # it started afresh, and wrote the JSON state
    text = (tmp_path / "fendrel-state.json").read_text()
    assert text.startswith('{\n  "version": 2,\n  "fingerprint": ')  # indented, for a human to read
    assert json.loads(text)["state"]["step"] == 1


def test_ctrl_c_returns_the_best_so_far():
    task = make_task("single", 0)
    lm = SimLM(0)
    whole = compile_on(task, lm, max_steps=3).detailed_results
    assert whole.accepted >= 1
    first = whole.steps[0]
    # One metric call per run (a run is one LM call here), and four more for each of the
    # baseline's first four runs (it asks whether the metric judges alike every time).
    budget = {"n": whole.baseline_calls + 4 * 4 + first.calls + 1}

    def interrupting(example, pred, trace=None):
        budget["n"] -= 1
        if budget["n"] < 0:
            raise KeyboardInterrupt
        return task.metric(example, pred)

    with dspy.context(lm=SimLM(0)):
        best = Fendrel(interrupting, max_steps=3, display_progress=False, num_threads=3).compile(
            task.program(), trainset=task.train, valset=task.val
        )
    d = best.detailed_results
    assert d.stop_reason == "interrupted"
    assert [s.to_dict() for s in d.steps] == [first.to_dict()]
    expected = whole.steps[0].candidate_val_score if first.verdict == "accepted" else whole.baseline_score
    assert d.best_score == expected
    assert read_predictors(best)["generate.predict"].instructions.count("- ") == len(d.rules["generate.predict"])


def test_student_unchanged_and_result_saves_and_loads(tmp_path):
    task = make_task("list", 0)
    student = task.program()
    before = {n: (s.instructions, [d.toDict() for d in s.demos]) for n, s in read_predictors(student).items()}
    best = compile_on(task, SimLM(0), max_lm_calls=200)
    after = {n: (s.instructions, [d.toDict() for d in s.demos]) for n, s in read_predictors(student).items()}
    assert after == before
    assert all(p.lm is None for _, p in student.named_predictors())

    d = best.detailed_results
    assert any(d.rules.values())
    best.save(tmp_path / "best.json")
    fresh = task.program()
    fresh.load(tmp_path / "best.json")
    got = read_predictors(fresh)
    for name, state in read_predictors(best).items():
        assert got[name].instructions == state.instructions == d.instructions[name]
        assert [as_dict(x) for x in got[name].demos] == [as_dict(x) for x in state.demos]
    lm = SimLM(0)
    assert heldout(task, fresh, lm) == heldout(task, best, lm)

    json.dumps(d.to_dict())
    d.write_rules_md(tmp_path / "rules.md")
    text = (tmp_path / "rules.md").read_text()
    for rules in d.rules.values():
        for rule in rules:
            assert rule in text


def test_react_agent_keeps_its_structure(tmp_path):
    task = make_task("react", 0)
    best = compile_on(task, SimLM(0), max_lm_calls=150)
    names = [n for n, _ in best.named_predictors()]
    assert names == [n for n, _ in task.program().named_predictors()]
    assert set(best.detailed_results.rules) == set(names)
    best.save(tmp_path / "agent.json")
    fresh = task.program()
    fresh.load(tmp_path / "agent.json")
    got, want = read_predictors(fresh), read_predictors(best)
    assert all(got[n].instructions == want[n].instructions == best.detailed_results.instructions[n] for n in names)


class TwoStep(dspy.Module):
    """A step that always answers the same (its LM is fixed) before the atlas question."""

    def __init__(self):
        super().__init__()
        self.tag = dspy.Predict("question -> topic")
        self.tag.lm = DummyLM({"": {"topic": "atlas"}})
        self.generate = dspy.ChainOfThought("question, topic -> answer")

    def forward(self, question):
        return self.generate(question=question, topic=self.tag(question=question).topic)


@pytest.mark.parametrize("targets", ["auto", "all"])
def test_blame_gives_no_rules_to_a_step_that_never_differs(targets):
    task = make_task("single", 0)
    with dspy.context(lm=SimLM(0)):
        best = Fendrel(task.metric, max_lm_calls=200, targets=targets, display_progress=False).compile(
            TwoStep(), trainset=task.train, valset=task.val
        )
    d = best.detailed_results
    assert d.rules["tag"] == []
    assert d.rules["generate.predict"]
    assert all("tag" not in s.pairs and "tag" not in s.rules_proposed for s in d.steps)
    assert read_predictors(best)["tag"].instructions == read_predictors(TwoStep())["tag"].instructions


@pytest.mark.parametrize(
    "answer",
    [
        {"advice": "an answer without the field asked for"},
        {"rules": json.dumps([f"Rule number {i} says something." for i in range(12)])},
        {"rules": json.dumps(["x" * 400])},
    ],
    ids=["unparseable", "too-many", "too-long"],
)
def test_malformed_reflection_is_skipped(answer):
    task = make_task("single", 0)
    reflection = DummyLM({"": answer})
    with dspy.context(lm=SimLM(0)):
        best = Fendrel(
            task.metric, reflection_lm=reflection, max_steps=2, max_rules=5, max_demos=0, display_progress=False
        ).compile(task.program(), trainset=task.train, valset=task.val)
    d = best.detailed_results
    assert d.skipped_proposals == 2
    assert all(s.skipped_proposals == {"generate.predict": s.skipped_proposals["generate.predict"]} for s in d.steps)
    assert all(s.verdict == "no proposal" for s in d.steps)
    assert d.rules == {"generate.predict": []}
    assert read_predictors(best)["generate.predict"].instructions == read_predictors(task.program())["generate.predict"].instructions
    # One call and one retry per step (an adapter may add a fallback call of its own per attempt).
    assert 2 * len(d.steps) <= d.reflection_calls <= 4 * len(d.steps)


class DownLM(DummyLM):
    """A reflection LM whose every call fails, as a provider outage or a bad key does."""

    def __call__(self, *args, **kwargs):
        raise ConnectionError("the provider is down")


def test_failing_reflection_calls_are_skipped_loudly(caplog):
    task = make_task("single", 0)
    with dspy.context(lm=SimLM(0)), caplog.at_level(logging.WARNING, logger="tarvik.optimizers"):
        best = Fendrel(
            task.metric, reflection_lm=DownLM([]), max_steps=2, max_demos=0, display_progress=False
        ).compile(task.program(), trainset=task.train, valset=task.val)
    d = best.detailed_results
    # Not retried as if the answer were malformed, not silent: one skip per step, each warned.
    assert d.skipped_proposals == len(d.steps) == 2
    warned = [r for r in caplog.records if "reflection call failed" in r.getMessage()]
    assert len(warned) == 2 and all("ConnectionError: the provider is down" in r.getMessage() for r in warned)
    assert d.rules == {"generate.predict": []}


def test_a_failing_run_is_a_scored_failure_not_a_crash():
    task = make_task("single", 0)
    bad = {ex.question for ex in task.train[::3]}

    def metric(example, pred, trace=None, pred_name=None, pred_trace=None):
        if example.question in bad:
            raise RuntimeError("judge unavailable")
        return task.metric(example, pred)

    with dspy.context(lm=SimLM(0)):
        best = Fendrel(metric, max_steps=2, display_progress=False).compile(
            task.program(), trainset=task.train, valset=task.val
        )
    d = best.detailed_results
    assert d.failed_runs > 0
    assert len(d.steps) == 2
    # The judge's own failure is not a lesson about the program.
    assert all("RuntimeError" not in s.pairs.get("generate.predict", {}) for s in d.steps)
    assert not any("judge" in rule for rule in d.rules["generate.predict"])


def test_metric_forms():
    from tarvik.optimizers.fendrel.rollouts import metric_caller

    def five(gold, pred, trace, pred_name, pred_trace):
        return dspy.Prediction(score=0.5, feedback="half", error_type="e")

    cases = [
        (lambda e, p, trace=None: True, (1.0, "", "")),
        (lambda e, p: 0.25, (0.25, "", "")),
        (five, (0.5, "half", "e")),
        (lambda e, p, trace=None: {"score": 1, "feedback": "ok"}, (1.0, "ok", "")),
    ]
    for metric, want in cases:
        s = metric_caller(metric)(None, None)
        assert (s.value, s.feedback, s.error_type) == want
    with pytest.raises(TypeError, match="metric returned str"):
        metric_caller(lambda e, p: "good")(None, None)
    # A sum's rounding past the bounds is the bound; anything further is refused.
    assert metric_caller(lambda e, p: 0.1 * 3 / 0.3)(None, None).value == 1.0
    assert metric_caller(lambda e, p: -1e-12)(None, None).value == 0.0


def empty_program():
    return dspy.Module()


@pytest.mark.parametrize(
    "make, kwargs, error, match",
    [
        (lambda t: Fendrel("not callable"), {}, TypeError, "metric must be callable"),
        (lambda t: Fendrel(t.metric, auto="extreme"), {}, ValueError, "auto must be one of"),
        (lambda t: Fendrel(t.metric, auto=None), {}, ValueError, "give a budget"),
        (lambda t: Fendrel(t.metric, attempts=0), {}, ValueError, "attempts must be at least 1"),
        (lambda t: Fendrel(t.metric, max_lm_calls=True), {}, TypeError, "max_lm_calls must be an int"),
        (lambda t: Fendrel(t.metric, floor_fraction=1.5), {}, ValueError, "floor_fraction must be between"),
        (lambda t: Fendrel(t.metric, temperature=-1), {}, ValueError, "temperature must be between"),
        (lambda t: Fendrel(t.metric, targets="some"), {}, ValueError, "targets must be"),
        (lambda t: Fendrel(t.metric, targets=[]), {}, ValueError, "non-empty list"),
        (lambda t: Fendrel(t.metric), {"trainset": []}, ValueError, "trainset is empty"),
        (lambda t: Fendrel(t.metric), {"valset": []}, ValueError, "valset is empty"),
        (lambda t: Fendrel(t.metric), {"trainset": [{"question": "q"}]}, TypeError, r"trainset\[0\] must be a dspy.Example"),
        (lambda t: Fendrel(t.metric), {"trainset": [dspy.Example(question="q")]}, ValueError, "with_inputs"),
        (lambda t: Fendrel(t.metric), {"student": empty_program()}, ValueError, "has no predictors"),
        (lambda t: Fendrel(t.metric, targets=["generate", "nope"]), {}, ValueError, "unknown target predictors"),
        (lambda t: Fendrel(t.metric, max_lm_calls=3), {}, ValueError, "cannot pay for the baseline"),
        (lambda t: Fendrel(t.metric), {"teacher": dspy.Predict("a -> b")}, ValueError, "takes no teacher"),
    ],
)
def test_bad_input_is_refused_before_any_call(make, kwargs, error, match):
    task = make_task("single", 0)
    lm = SimLM(0)
    with dspy.context(lm=lm):
        with pytest.raises(error, match=match):
            opt = make(task)
            args = {"student": task.program(), "trainset": task.train, "valset": task.val, **kwargs}
            opt.compile(args.pop("student"), **args)
    assert lm.counter.calls == 0


def test_no_lm_is_refused():
    task = make_task("single", 0)
    with dspy.context(lm=None):
        with pytest.raises(ValueError, match="has no LM"):
            Fendrel(task.metric).compile(task.program(), trainset=task.train)


def test_state_file_values_come_back_as_saved_or_as_their_json_form(tmp_path):
    import datetime

    import pydantic

    from tarvik.optimizers.core.types import Score
    from tarvik.optimizers.fendrel import checkpoint
    from tarvik.optimizers.fendrel.evidence import pick_demos
    from tarvik.optimizers.fendrel.rollouts import Call, Run

    class Where(pydantic.BaseModel):
        city: str
        when: datetime.date

    inputs = {"question": "q", "places": ("Oslo", "Rome"), "history": dspy.History(messages=[{"q": "hi"}])}
    outputs = {"answer": Where(city="Oslo", when=datetime.date(2024, 5, 1)), "scores": {1: 0.5, "b": [float("inf")]}}
    call = Call("p", inputs, "text in", outputs, "text out", "because")
    run = Run(0, 7, Score(1.0, "", "fine"), [call], lm_calls=2)
    demo = dspy.Example(augmented=True, **inputs, **outputs)
    state = checkpoint.State(0.25, 0.5, rules={"p": ["Say it."]}, demos={"p": [demo, demo.with_inputs("question")]},
                             incumbent_runs={0: [run]}, unfixed={3: 1})
    checkpoint.save_state(tmp_path, state, "print")
    back = checkpoint.load_state(tmp_path, "print")

    as_json = {
        "question": "q", "places": ["Oslo", "Rome"], "history": {"messages": [{"q": "hi"}]},
        "answer": {"city": "Oslo", "when": "2024-05-01"}, "scores": {"1": 0.5, "b": [float("inf")]},
    }
    got = back.incumbent_runs[0][0]
    assert (got.example, got.rollout, got.score, got.lm_calls) == (0, 7, run.score, 2)
    assert (got.calls[0].inputs_text, got.calls[0].outputs_text, got.calls[0].reasoning) == ("text in", "text out", "because")
    assert {**got.calls[0].inputs, **got.calls[0].outputs} == as_json
    assert back.unfixed == {3: 1} and back.rules == state.rules
    plain, keyed = back.demos["p"]
    assert isinstance(plain, dspy.Example) and plain.toDict() == {"augmented": True, **as_json}
    assert plain._input_keys is None and keyed._input_keys == {"question"}
    # The loop sees the saved demos as the same demos it would have picked from the live values.
    sig = dspy.Signature("question, places, history -> answer, scores")
    assert pick_demos("p", [0], [dspy.Example(question="q")], {0: [run]}, [plain], sig, 1, 1) is None


def test_labelled_demos_cover_kinds_and_never_show_validation_examples():
    from tarvik.optimizers.fendrel.evidence import labelled_demos

    notes = [("The Amel letters were written by Ola Brin.", "BRIN, Ola"),
             ("The Corm letters were written by Eda Volt.", "VOLT, Eda"),
             ("The Tarn receipt records 12 crowns and 5 pence.", "CR 12.05"),
             ("The Pell receipt records 40 crowns and 50 pence.", "CR 40.50"),
             ("The Ossen deed is dated 3 May 1921.", "1921-05-03")]
    train = [dspy.Example(note=n, entry=e).with_inputs("note") for n, e in notes]
    sig = dspy.Signature("note -> entry")
    picked = labelled_demos(sig, train, list(range(5)), 3)
    assert sorted(d.entry[:2] for d in picked) == ["19", "BR", "CR"]  # one of each kind of note
    assert labelled_demos(dspy.Signature("note -> shelf"), train, list(range(5)), 3) == []  # no gold shelf

    # The format task is taught by demos of every kind: the first step shows labelled ones, alone
    # when the metric gives no feedback, beside its rules when it does; with the trainset as
    # valset (the default) the validation examples are never among them.
    task = make_task("format", 0)
    bare = task.metrics("poor")[0]
    for train, metric, most in ((task.train, bare, None), (task.train[:7], bare, 3), (task.train, task.metric, None)):
        with dspy.context(lm=SimLM(0)), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            best = Fendrel(metric, max_lm_calls=60, display_progress=False).compile(task.program(), trainset=train)
        d = best.detailed_results
        first = d.steps[0]
        assert (first.batch == []) == (metric is bare) and first.demos_proposed["write"] > 1
        if most is None:
            assert first.verdict == "accepted" and first.demos_proposed["write"] > 4
        else:  # 7 examples, 4 of them validation
            assert d.val_size == 4 and first.demos_proposed["write"] == most


# ---------------------------------------------------------------- as users meet it


class Typo:
    """A metric with a typo: it reads a field the prediction does not have."""

    def __call__(self, example, pred, trace=None):
        return float(pred.anwser == example.answer)


class Broken(dspy.Module):
    def __init__(self):
        super().__init__()
        self.generate = dspy.ChainOfThought("question -> answer")

    def forward(self, question):
        raise ConnectionRefusedError("the search service is down")


@pytest.mark.parametrize(
    "metric, program, cause, match",
    [
        (Typo(), None, AttributeError, "the metric raised AttributeError: .*anwser"),
        (lambda e, p, trace=None: None, None, TypeError, "the metric raised TypeError: the metric returned NoneType"),
        (lambda e, p, trace=None: "good", None, TypeError, "the metric returned str"),
        (None, Broken, ConnectionRefusedError, "the program raised ConnectionRefusedError: the search service is down"),
    ],
    ids=["typo", "none", "str", "forward-raises"],
)
def test_a_baseline_that_always_fails_raises_at_once(metric, program, cause, match):
    task = make_task("single", 0)
    lm = SimLM(0)
    with dspy.context(lm=lm), pytest.raises(RuntimeError, match=match) as err:
        Fendrel(metric or task.metric, max_lm_calls=300, display_progress=False, num_threads=2).compile(
            (program or task.program)(), trainset=task.train, valset=task.val
        )
    assert "every run of the program failed" in str(err.value)
    assert isinstance(err.value.__cause__, cause)  # the first failure, with its traceback
    assert lm.counter.calls <= 4 * 2  # the first few baseline runs, nothing more


def test_failed_runs_are_warned_about_and_max_errors_stops_the_run(caplog):
    task = make_task("single", 0)
    bad = {ex.question for ex in task.train[::3]}

    def metric(example, pred, trace=None):
        if example.question in bad:
            raise RuntimeError("judge unavailable")
        return task.metric(example, pred)

    with caplog.at_level(logging.WARNING, logger="tarvik.optimizers"):
        best = compile_on(task, SimLM(0), metric=metric, max_steps=2)  # a labelled step runs no training example
    assert best.detailed_results.failed_runs > 0
    warned = [r.getMessage() for r in caplog.records if "runs failed and were scored 0" in r.getMessage()]
    assert warned and all("the metric raised RuntimeError: judge unavailable" in m for m in warned)

    lm = SimLM(0)
    with pytest.raises(RuntimeError, match=r"runs of one batch failed \(max_errors=3\).*judge unavailable"):
        compile_on(task, lm, metric=metric, max_steps=2, max_errors=3)
    assert lm.counter.calls < best.detailed_results.total_calls


@pytest.mark.parametrize("bad", [2.0, -0.5, float("inf")])
def test_a_score_outside_0_1_is_refused_naming_it(bad):
    task = make_task("single", 0)

    def metric(example, pred, trace=None):
        return bad if example is task.val[-1] else task.metric(example, pred)

    with pytest.raises(ValueError, match=rf"the metric returned the score {bad!r}; .* between 0 and 1"):
        compile_on(task, SimLM(0), metric=metric, max_lm_calls=150)


class Stateful(dspy.Module):
    """A program holding what cannot be deep-copied: a lock, a generator, a client."""

    class Client:
        def __deepcopy__(self, memo):
            raise TypeError("a client cannot be copied")

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.ids = (i for i in range(10**6))
        self.client = self.Client()
        self.generate = dspy.ChainOfThought("question -> answer")

    def forward(self, question):
        with self.lock:
            pass
        return self.generate(question=question)


def test_a_program_deepcopy_cannot_copy_is_copied_as_dspy_copies_it():
    task = make_task("single", 0)
    student = Stateful()
    before = read_predictors(student)
    with dspy.context(lm=SimLM(0)):
        best = Fendrel(task.metric, max_lm_calls=150, display_progress=False).compile(
            student, trainset=task.train, valset=task.val
        )
    assert best.detailed_results.accepted >= 1
    # As dspy.Module.deepcopy() copies them: shared when not even a shallow copy can be made.
    assert best.lock is student.lock and best.ids is student.ids
    assert type(best.client) is Stateful.Client and best.client is not student.client
    assert best.generate is not student.generate
    assert read_predictors(student) == before
    assert [n for n, _ in best.named_predictors()] == [n for n, _ in student.named_predictors()]


@pytest.mark.parametrize(
    "answer, kept",
    [
        (["Answer in one word.", "answer in one word", "Answer  in one word!", "Name the city."],
         ["Answer in one word.", "Name the city."]),
        ([f"Rule {i}." for i in range(8)] + ["rule 3"], [f"Rule {i}." for i in range(8)]),  # 9 given, 8 distinct
        (["- Keep it short.", "keep it short", "Keep it SHORT"], ["Keep it short."]),
        # As a small reflection model writes them: a rule explained at length keeps its first
        # sentence; one whose first sentence is itself too long goes; the others stand.
        (["Write the amount with two decimals. " + "This matters because the ledger reads them. " * 8,
          "Put EUR after the amount.", "Use " + "the standard form and " * 20 + "nothing else."],
         ["Write the amount with two decimals.", "Put EUR after the amount."]),
        (["Put EUR after the amount. " + "Always. " * 60, "put EUR after the amount"], ["Put EUR after the amount."]),
    ],
    ids=["case-punctuation-space", "duplicates-within-max", "bullets", "long-rules-cut", "cut-to-a-duplicate"],
)
def test_duplicate_rules_are_dropped(answer, kept):
    from tarvik.optimizers.fendrel.reflection import _clean

    assert _clean(answer, 8) == (kept, "")
    assert _clean(["x" * 400], 8)[0] is None  # nothing left: refused, and asked again


def test_detailed_results_read_as_gepa_results_do():
    task = make_task("single", 0)
    best = compile_on(task, SimLM(0), max_lm_calls=150, track_stats=True)
    d = best.detailed_results
    assert d.accepted >= 1
    assert d.best_candidate is best and d.candidates[d.best_idx] is best
    assert d.val_aggregate_scores == [d.baseline_score, d.best_score]
    student = read_predictors(task.program())
    assert read_predictors(d.candidates[0]) == student
    assert "candidates" not in d.to_dict()
    json.dumps(d.to_dict())


def test_gepa_budget_is_refused_and_warnings_point_at_the_caller():
    task = make_task("single", 0)
    with pytest.raises(TypeError, match="max_lm_calls, not max_metric_calls.*counts LM calls"):
        Fendrel(task.metric, max_metric_calls=300)
    with dspy.context(lm=SimLM(0)), pytest.warns(UserWarning, match="only 1 proposal") as caught:
        Fendrel(task.metric, max_lm_calls=30, display_progress=False).compile(
            task.program(), trainset=task.train, valset=task.val
        )
    assert [w.filename for w in caught if "proposal" in str(w.message)] == [__file__]


class Killed(BaseException):
    """The process killed in the middle of a step (nothing of the run's own code sees it)."""


def test_calls_of_an_interrupted_step_count_after_a_resume(tmp_path):
    task = make_task("single", 0)
    budget = 120
    whole = compile_on(task, SimLM(0), max_lm_calls=budget).detailed_results
    first = whole.baseline_calls + whole.steps[0].calls
    lm = SimLM(0)

    def dying(example, pred, trace=None):
        if lm.counter.calls > first + 10:
            raise Killed
        return task.metric(example, pred)

    with dspy.context(lm=lm), pytest.raises(Killed):
        Fendrel(dying, max_lm_calls=budget, log_dir=tmp_path, display_progress=False, num_threads=1).compile(
            task.program(), trainset=task.train, valset=task.val
        )
    again = SimLM(0)
    resumed = compile_on(task, again, max_lm_calls=budget, log_dir=tmp_path).detailed_results
    assert lm.counter.calls + again.counter.calls == resumed.total_calls <= budget


def planted(path, make):
    make(path)
    return path


@pytest.mark.parametrize(
    "make, match",
    [
        (lambda t: planted(t / "log", lambda d: d.write_text("a file")), "cannot be written"),
        (lambda t: planted(t / "log", lambda d: d.symlink_to(t / "nowhere")), "is a symbolic link to nothing"),
        (lambda t: planted(t / "file", lambda d: d.write_text("x")) / "log", "cannot be written"),
    ],
    ids=["a-file", "dangling-symlink", "under-a-file"],
)
def test_a_log_dir_that_cannot_be_written_is_refused_before_any_call(tmp_path, make, match):
    task = make_task("single", 0)
    log_dir = make(tmp_path)
    lm = SimLM(0)
    with pytest.raises(ValueError, match=match):
        compile_on(task, lm, max_steps=1, log_dir=log_dir)
    assert lm.counter.calls == 0


def test_a_second_run_on_a_log_dir_in_use_is_refused(tmp_path):
    from tarvik.optimizers.fendrel import checkpoint

    task = make_task("single", 0)
    lm = SimLM(0)
    with checkpoint.lock_log_dir(checkpoint.prepare_log_dir(tmp_path)):
        with pytest.raises(ValueError, match="in use by another Fendrel run"):
            compile_on(task, lm, max_steps=1, log_dir=tmp_path)
    assert lm.counter.calls == 0
    compile_on(task, lm, max_steps=1, log_dir=tmp_path)  # released: the next run takes it


def test_log_dir_keeps_any_text_and_trusts_no_planted_file(tmp_path):
    task = make_task("single", 0)

    def metric(example, pred, trace=None):  # feedback holding a lone surrogate, as a JSON escape decodes
        score = task.metric(example, pred)
        return dspy.Prediction(score=score.score, feedback=score.feedback + " \ud800")

    target = tmp_path / "elsewhere.md"
    target.write_text("not Fendrel's")
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    (log_dir / "rules.md").symlink_to(target)
    stale = log_dir / ".fendrel-killed.tmp"
    stale.write_text("{")
    whole = summary(compile_on(task, SimLM(0), metric=metric, max_steps=2, log_dir=log_dir))
    assert target.read_text() == "not Fendrel's"
    assert not (log_dir / "rules.md").is_symlink() and "# Fendrel run" in (log_dir / "rules.md").read_text()
    assert not stale.exists()
    (log_dir / "fendrel-state.json").read_bytes().decode("utf-8")
    lm = SimLM(0)
    assert summary(compile_on(task, lm, metric=metric, max_steps=2, log_dir=log_dir)) == whole
    assert lm.counter.calls == 0


def test_the_students_own_demos_are_kept_within_max_demos():
    task = make_task("single", 0)
    student = task.program()
    own = [dspy.Example(question=ex.question, answer=ex.answer).with_inputs("question") for ex in task.train[:2]]
    student.generate.predict.demos = list(own)
    with dspy.context(lm=SimLM(0)):
        best = Fendrel(task.metric, max_steps=1, batch_size=4, max_demos=6, max_labelled_demos=0, display_progress=False, num_threads=4).compile(
            student, trainset=task.train, valset=task.val
        )
    d = best.detailed_results
    demos = [as_dict(x) for x in read_predictors(best)["generate.predict"].demos]
    assert any(s.verdict == "accepted" and s.demos_proposed for s in d.steps)
    # New demos first, then the student's own, as many as max_demos leaves room for.
    new = [x for x in demos if x not in [o.toDict() for o in own]]
    assert len(demos) <= 6
    assert demos[len(new):] == [o.toDict() for o in own][: 6 - len(new)]
    assert len(new) < 6, "the case shows the student's demos kept"


class Fixed(dspy.Module):
    def __init__(self):
        super().__init__()
        self.qa = dspy.Predict("question -> answer")
        self.qa.lm = DummyLM({"": {"answer": "Paris"}})

    def forward(self, question):
        return self.qa(question=question)


def exact(example, pred, trace=None):
    return float(pred.answer == example.answer)


PARIS = dspy.Example(question="Capital of France?", answer="Paris").with_inputs("question")
ROME = dspy.Example(question="Capital of Italy?", answer="Rome").with_inputs("question")


def test_a_perfect_validation_stops_and_a_judged_candidate_is_not_run_again():
    reflection = DummyLM({"": {"rules": "[]"}})
    with dspy.context(lm=reflection):
        solved = Fendrel(exact, max_lm_calls=100, display_progress=False).compile(
            Fixed(), trainset=[PARIS], valset=[PARIS]
        ).detailed_results
        assert solved.stop_reason == "perfect" and solved.steps == []
        assert solved.total_calls == solved.baseline_calls == 1

        # Validation half right, the one training example solved: the same demo, step after step.
        d = Fendrel(exact, max_steps=6, max_labelled_demos=0, display_progress=False).compile(
            Fixed(), trainset=[PARIS], valset=[PARIS, ROME]
        ).detailed_results
    verdicts = [s.verdict for s in d.steps]
    assert verdicts[0] == "rejected on validation"
    assert set(verdicts[1:]) == {"already judged"}
    assert all(s.candidate_batch_score is None for s in d.steps[1:])


def test_time_limit_is_checked_between_batches_of_runs(monkeypatch):
    import time

    task = make_task("single", 0)
    clock = {"now": 0.0}
    late = []
    monkeypatch.setattr(time, "monotonic", lambda: clock["now"])

    def slow(example, pred, trace=None):  # every run takes 50 ms of the fake clock
        clock["now"] += 0.05
        late.append(clock["now"] > 2.0)
        return task.metric(example, pred)

    d = compile_on(task, SimLM(0), metric=slow, max_seconds=2.0, auto=None, num_threads=1).detailed_results
    assert d.stop_reason == "time"
    # Past the limit, at most the rest of the batch of runs under way: never a whole step.
    batch = d.plan["first_batch"] * d.plan["attempts"]
    assert 0 < sum(late) <= batch
    assert d.steps[-1].verdict == "out of time"


def test_the_bar_moves_as_calls_are_made(monkeypatch):
    from tarvik.optimizers.fendrel import optimizer

    seen = []

    class Bar(optimizer.tqdm.tqdm):
        def update(self, n=1):
            super().update(n)
            if self.desc == "Fendrel":
                seen.append(self.n)

    monkeypatch.setattr(optimizer.tqdm, "tqdm", Bar)
    task = make_task("single", 0)
    d = compile_on(task, SimLM(0), max_steps=2, display_progress=True, num_threads=2).detailed_results
    assert seen[-1] == d.total_calls
    steps = [d.baseline_calls + sum(s.calls for s in d.steps[:k]) for k in range(len(d.steps) + 1)]
    assert len(set(seen)) > len(steps) and max(b - a for a, b in zip([0, *seen], seen)) <= 4


# Answers of a real reflection model (SmolLM2-1.7B-Instruct, Q4_K_M, through llama-server and
# dspy.LM with ChatAdapter; temperature 1.0, recorded 2027-01-02) to the rule-proposal prompt.
RECORDED_CUT = (  # max_tokens=45: stopped mid-item (finish_reason "length"), a single-quoted list
    "[[ ## rules ## ]]\n['Write the entry in the archive's format.', 'Write the entry in the archive\\'s format.', "
    "'Write the entry with the correct number of decimal places.', 'Write the entry with"
)
RECORDED_RAMBLING = (  # max_tokens=400: the list, then the prompt repeated after the closing marker
    "[[ ## rules ## ]]\n[\"Write the entry in the archive's format.\"]\n\n[[ ## completed ## ]]\nIn adhering to this "
    "structure, your objective is:\nYou improve one step of a language-model program by revising the rules"
)


@pytest.mark.parametrize(
    "text, rules",
    [
        # DSPy's own parse of this answer gave "Write the entry in the archive's format.', " and
        # "Write the entry with": halves of items.
        (RECORDED_CUT, ["Write the entry in the archive's format.", "Write the entry in the archive's format.",
                        "Write the entry with the correct number of decimal places."]),
        (RECORDED_RAMBLING, ["Write the entry in the archive's format."]),
        ('{"rules": ["Use ISO dates.", "Give am', ["Use ISO dates."]),  # a JSON answer, cut off
        ("[[ ## rules ## ]]\n1. Use ISO dates.\n2. Keep two decimals.\n3. Never round the", ["Use ISO dates.", "Keep two decimals."]),
        ("Here are the rules:\n- Use ISO dates.\n- Keep two decimals.", ["Use ISO dates.", "Keep two decimals."]),
        ("[[ ## advice ## ]]\nan answer\n\n[[ ## completed ## ]]", None),  # other fields only
        ("<advice>\nan answer without the field\n</advice>", None),
    ],
    ids=["recorded-cut-off", "recorded-rambling", "json-cut-off", "numbered-cut-off", "bullets", "other-field", "other-tag"],
)
def test_reflection_answers_in_other_forms_or_cut_off_are_read(text, rules):
    import types

    from tarvik.optimizers.fendrel.reflection import _truncated_text, salvage_rules

    assert salvage_rules(text) == rules
    entry = {"outputs": [text], "response": types.SimpleNamespace(finish_reason="length")}
    assert _truncated_text(types.SimpleNamespace(history=[entry])) == text
    entry["response"] = types.SimpleNamespace(choices=[types.SimpleNamespace(finish_reason="stop")])
    assert _truncated_text(types.SimpleNamespace(history=[entry])) is None


def test_a_rule_that_copies_a_training_input_is_left_out():
    from tarvik.optimizers.fendrel.loop import copies_an_input

    inputs = ["Tickets for the concert on March 15, 2028 are sold out.", "2+2?"]
    assert copies_an_input("Tickets for the concert on March 15, 2028 are sold out", inputs)
    assert copies_an_input('Answer "tickets for the concert on March 15, 2028 are sold out." as 2028-03-15.', inputs)
    assert not copies_an_input("Write dates as YYYY-MM-DD.", inputs)
    assert not copies_an_input("Never answer 2+2? with words.", inputs)  # a short input is a phrase


@pytest.mark.parametrize("family, seed, grows", [("large", 0, True), ("deep", 2, False)])
def test_a_perfect_score_on_a_few_validation_examples_grows_the_subset(family, seed, grows):
    # At 60 calls the validation subset starts at 4 examples, all of which the student gets right
    # here; 4 perfect runs are no reason to stop: the subset grows until it shows a failure. A
    # program of four steps (4 calls a run) could not then pay for a step judged on 8: it steps
    # on the 4 it has.
    task = make_task(family, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = compile_on(task, SimLM(seed), max_lm_calls=60, seed=seed).detailed_results
    assert d.plan["val_size"] == 4 and d.baseline_score == 1.0 and (d.val_size > 4) == grows
    assert d.stop_reason != "perfect" and d.steps and d.steps[0].candidate_val_score is not None


def _pair(example, bad, bad_score, good, good_score, inputs="question: Q"):
    from tarvik.optimizers.core.types import ContrastiveExample
    from tarvik.optimizers.fendrel.reflection import Evidence

    p = ContrastiveExample(context=inputs, bad_output=bad, bad_score=bad_score, good_output=good, good_score=good_score,
                           error_type="wrong_answer", feedback="Wrong answer.")
    return Evidence(p, example, inputs, inputs)


def test_evidence_shows_the_expected_output_where_the_example_states_it(monkeypatch):
    import tarvik.optimizers.fendrel.reflection as reflection
    from tarvik.optimizers.fendrel.evidence import expected_output
    from tarvik.optimizers.fendrel.reflection import NO_RIGHT_ATTEMPT, render_evidence

    cot = dspy.ChainOfThought("question -> answer, unit").predict.signature
    assert expected_output(cot, dspy.Example(question="Q", answer="4", unit="m")) == "answer: 4\nunit: m"
    assert expected_output(cot, dspy.Example(question="Q", answer="4")) is None  # not every output is labelled

    groups = {"wrong_answer": [
        _pair(0, "answer: Stocor", 0.0, NO_RIGHT_ATTEMPT, 0.0),  # none right: the label instead
        _pair(1, "answer: Lorvane", 0.0, "answer: Nevaburg", 0.3),  # a better attempt, not right: both
        _pair(2, "answer: Lorvane", 0.0, "answer: Kamira", 1.0),  # a right attempt: it is the expected one
        _pair(3, "answer: Zelsar", 0.0, NO_RIGHT_ATTEMPT, 0.0),  # a middle step's example: no label
        _pair(4, "answer: Ashlum", 0.0, NO_RIGHT_ATTEMPT, 0.0),  # the label itself scored low: the fault is elsewhere
    ]}
    expected = {0: "answer: Rinsar", 1: "answer: Neva", 2: "answer: Kamira", 4: "answer: Ashlum"}
    monkeypatch.setattr(reflection, "PAIRS_PER_GROUP", 5)
    blocks = render_evidence(groups, expected).split("### Pair ")[1:]
    label = "Expected output (the example's own label):\n  "
    assert label + "answer: Rinsar" in blocks[0] and NO_RIGHT_ATTEMPT not in blocks[0]
    assert "Better output (score 0.30):\n  answer: Nevaburg" in blocks[1] and label + "answer: Neva" in blocks[1]
    assert "Expected output" not in blocks[2]
    assert NO_RIGHT_ATTEMPT in blocks[3] and "Expected output" not in blocks[3]
    assert NO_RIGHT_ATTEMPT in blocks[4] and "Expected output" not in blocks[4]
    # A middle step's example shows the program's expected final output instead, and only there.
    final = {0: "quote: 9", 2: "quote: 4", 3: "quote: 12"}
    blocks = render_evidence(groups, expected, final).split("### Pair ")[1:]
    assert "Expected final output of the program (the example's own label):\n  quote: 12" in blocks[3]
    assert all("final output" not in b for k, b in enumerate(blocks) if k != 3)


def test_evidence_shows_every_kind_of_error_before_a_second_pair_of_any():
    # An agent's long trajectories: two kinds of four pairs each would fill the length cap with
    # their first pairs and crowd out the kind seen once.
    from tarvik.optimizers.fendrel.reflection import EVIDENCE_CHARS, NO_RIGHT_ATTEMPT, render_evidence

    trajectory = "thought: " + "looked the item up and wrote a sentence " * 40
    groups = {
        "verbose_final": [_pair(i, f"{trajectory}{i}", 0.0, NO_RIGHT_ATTEMPT, 0.0) for i in range(4)],
        "bad_tool_args": [_pair(4 + i, f"{trajectory}{4 + i}", 0.0, NO_RIGHT_ATTEMPT, 0.0) for i in range(4)],
        "no_tool": [_pair(9, "answer: 12 coins, I guess", 0.0, NO_RIGHT_ATTEMPT, 0.0)],
    }
    text = render_evidence(groups)
    assert len(text) <= EVIDENCE_CHARS
    kinds = [line for line in text.splitlines() if line.startswith("## Kind of error")]
    assert [k.split('"')[1] for k in kinds] == ["verbose_final", "bad_tool_args", "no_tool"]
    assert "I guess" in text
    # What room is left goes to the larger kinds' further pairs, in turn: a second pair of the
    # first kind fits, one of the second does not.
    assert text.count("### Pair 2") == 1 and text.index("### Pair 2") < text.index('"bad_tool_args"')


@pytest.mark.parametrize("feedback, calls, unsure", [
    ("Wrong answer.", ["read", "convert", "round"], True),  # names the last step's field alone
    ("The quote is wrong.", ["read", "convert", "round"], True),  # names no field
    ("The kilograms were not converted.", ["read", "convert", "round"], False),  # names a middle step's
    ("The weight is wrong and so is the answer.", ["read", "convert", "round"], False),
    ("Wrong answer.", ["round", "round"], False),  # one step called: it is the one
])
def test_blame_is_open_where_the_feedback_names_only_the_program_output(feedback, calls, unsure):
    from tarvik.optimizers.core.types import Score
    from tarvik.optimizers.fendrel.evidence import blame_unsure
    from tarvik.optimizers.fendrel.rollouts import Call, Run

    steps = {"read": ("weight",), "convert": ("kilograms",), "round": ("answer",)}
    run = Run(0, None, Score(0.0, "wrong_answer", feedback), [Call(n, {}, "", {}, "", "") for n in calls])
    assert blame_unsure(run, steps) is unsure
    assert blame_unsure(run, {"round": ("answer",)}) is False  # a program of one step


@pytest.mark.parametrize("with_label", [True, False], ids=["expected-shown", "no-label"])
def test_reflection_infers_a_rule_from_feedback_that_names_only_the_kind_of_mistake(with_label):
    # The feedback says "Wrong answer." and no attempt got the example right: only the expected
    # output shows what the mistake was.
    from tarvik.optimizers.fendrel.reflection import NO_RIGHT_ATTEMPT, Reflector, render_evidence
    from simworld import concepts_stated

    task = make_task("single", 0)
    item = next(it for it in task.family.items if set(it.habits) == {"largest_city"})
    wrong, gold = item.facts["largest_city"], item.gold["answer"]
    groups = {"wrong_answer": [_pair(0, f"answer: {wrong}", 0.0, NO_RIGHT_ATTEMPT, 0.0, f"question: {item.key}")]}
    text = render_evidence(groups, {0: f"answer: {gold}"} if with_label else {})
    lm = SimLM(0)
    rules = Reflector(lm, 4).propose("step 'generate.predict': inputs (question) -> outputs (answer)",
                                     "Answer the question about the atlas.", [], text).rules
    found = concepts_stated("\n".join(rules), task.family.concepts.values())
    assert found == ({"largest_city"} if with_label else set())
    assert lm.counter.task_calls == 0


def test_a_wrong_rule_among_right_ones_is_left_out():
    # On a quarter of the examples the judge's feedback states a wrong rule (the capital is the
    # largest city); the reflection writes it beside the right ones. The proposal as a whole
    # is rejected; the half of its added rules without the wrong one passes on its own.
    from simworld.tasks import family

    task = make_task("single", 1)
    traps = family("single").traps.values()
    d = compile_on(task, SimLM(1), metric=task.metrics("misleading")[0], max_lm_calls=200).detailed_results
    halved = [s for s in d.steps if "rejected with them" in s.skipped_proposals.get("generate.predict", "")]
    assert halved and all(s.verdict == "accepted" for s in halved)
    wrong = [r for s in halved for r in s.rules_proposed["generate.predict"] if any(t.concept.stated_in(r) for t in traps)]
    assert wrong  # the proposals held a wrong rule
    kept = d.rules["generate.predict"]
    assert len(kept) >= 3 and not any(t.concept.stated_in(r) for t in traps for r in kept)
    # Here every failure of the first step is shown with its label, so no paired gate can judge
    # the halves: validation judges them too, and the half without the wrong rule passes there.
    task = make_task("single", 0)
    d = compile_on(task, SimLM(0), metric=task.metrics("misleading")[0], max_lm_calls=300).detailed_results
    first = d.steps[0]
    assert first.candidate_batch_score is None and first.verdict == "accepted"
    assert any(t.concept.stated_in(r) for t in traps for r in first.rules_proposed["generate.predict"])
    assert "left out" in first.skipped_proposals["generate.predict"]
    kept = d.rules["generate.predict"]
    assert len(kept) >= 3 and not any(t.concept.stated_in(r) for t in traps for r in kept)


def test_rules_of_a_half_that_lost_are_not_taken_again_beside_new_ones():
    # The misleading judge states its wrong rule on the same examples at every step, and the
    # reflection writes it the same way each time. Left out with its half once, it does not come
    # back to sink a right rule beside it.
    from simworld.tasks import family

    def wrong(name):
        traps = family(name).traps.values()
        return lambda rules: [r for r in rules if any(t.concept.stated_in(r) for t in traps)]  # noqa: E731

    task = make_task("pipeline", 1)
    d = compile_on(task, SimLM(1), metric=task.metrics("misleading")[0], max_lm_calls=300, seed=1,
                   reflection_lm=SimLM(1)).detailed_results
    first, later = d.steps[0], d.steps[1:]
    trap = wrong("pipeline")(first.rules_proposed.get("write_query", []))
    if not (first.verdict == "accepted" and trap):
        pytest.skip(f"DSPy {dspy.__version__}'s prompts take the simulated run another way on this seed")
    assert trap[0] not in d.rules["write_query"]
    # The first later step whose reflection stated the wrong rule again (left out, or, were it
    # taken, among the rules proposed).
    again = [s for s in later if str(trap) in s.skipped_proposals.get("write_query", "")
             or trap[0] in s.rules_proposed.get("write_query", [])]
    if not again:
        pytest.skip(f"DSPy {dspy.__version__}'s prompts take the simulated run another way on this seed")
    assert str(trap) in again[0].skipped_proposals["write_query"]
    assert again[0].verdict == "accepted" and not wrong("pipeline")(again[0].rules_proposed["write_query"])
    assert len(d.rules["write_query"]) >= 3 and not wrong("pipeline")(d.rules["write_query"])


def test_a_right_rule_that_lost_beside_a_wrong_one_is_judged_again_alone():
    # The capitals under the misleading judge: the first step's half that held the wrong rule also
    # held a right one. Once a proposal brings nothing else new, the right one is judged by itself.
    from simworld.tasks import family

    traps = family("single").traps.values()
    task = make_task("single", 1)
    d = compile_on(task, SimLM(1), metric=task.metrics("misleading")[0], max_lm_calls=300, seed=1,
                   reflection_lm=SimLM(1)).detailed_results
    first = d.steps[0]
    note = first.skipped_proposals.get("generate.predict", "")
    lost = [r for r in first.rules_proposed.get("generate.predict", []) if r in note]
    right = [r for r in lost if not any(t.concept.stated_in(r) for t in traps)]
    if not (note.startswith("left out, the proposal was rejected") and right and len(right) < len(lost)):
        pytest.skip(f"DSPy {dspy.__version__}'s prompts take the simulated run another way on this seed")
    # The right rule's concept is in force at the end, in its wording or another.
    concepts = [c for c in family("single").concepts.values() if c.stated_in(right[0])]
    assert concepts and any(c.stated_in(r) for c in concepts for r in d.rules["generate.predict"])
    assert not any(t.concept.stated_in(r) for t in traps for r in d.rules["generate.predict"])


@pytest.mark.filterwarnings("ignore:max_lm_calls=60 allows only")
@pytest.mark.parametrize("budget, seed", [(60, 2), (60, 4), (300, 1)])
def test_a_wrong_rule_that_came_in_with_the_right_ones_does_not_stay(budget, seed):
    # The formats under the misleading judge: the first step proposes the right date rule and the
    # wrong one beside it, with the training labels, and wins its gate whole (no date was failing
    # there). The wrong rule is left out at once (the labels alone score higher on validation) or
    # pruned later (the reflection repeats the rules in force, and their halves drop it).
    from simworld.tasks import family

    task = make_task("format", seed)
    traps = family("format").traps.values()
    best = compile_on(task, SimLM(seed), metric=task.metrics("misleading")[0], max_lm_calls=budget, seed=seed,
                      num_threads=1)
    d = best.detailed_results
    wrong = lambda rules: [r for r in rules if any(t.concept.stated_in(r) for t in traps)]  # noqa: E731
    if not (d.steps[0].verdict == "accepted" and wrong(d.steps[0].rules_proposed.get("write", []))):
        pytest.skip(f"DSPy {dspy.__version__}'s prompts take the simulated run another way on this seed")
    left_out = [s for s in d.steps if "left out" in s.skipped_proposals.get("write", "")
                or "did no better" in s.skipped_proposals.get("write", "")]
    assert left_out and left_out[0].verdict == "accepted"
    assert not wrong(d.rules.get("write", [])) and heldout(task, best, SimLM(seed)) >= 0.9


def test_rules_in_force_are_dropped_only_on_a_validation_win():
    # The agent under the noisy judge: a demos-only proposal is rejected, and the half of the
    # rules in force that drops two right ones ties on validation, within the noisy judge's
    # allowance for a paired win. A tie is no evidence against rules that passed a gate.
    task = make_task("react", 2)
    d = compile_on(task, SimLM(2), metric=task.metrics("noisy")[0], max_lm_calls=300, seed=2, num_threads=1,
                   reflection_lm=SimLM(2)).detailed_results
    pruned = [s for s in d.steps if not s.rules_proposed and "left out" in str(s.skipped_proposals)]
    assert all(s.candidate_val_score > s.incumbent_val_score for s in pruned)
    if "agent.extract.predict" not in d.rules:  # older DSPy's agent takes another path here
        assert len(d.rules["agent.react"]) == 3



@pytest.mark.parametrize("noisy, cand, verdict", [
    (True, 0.5, "validated, not won"),  # one verdict of ten behind: the noise's
    (True, 0.4, "rejected on batch"),  # two behind
    (False, 0.5, "rejected on batch"),  # a judge that judges alike twice: any loss is a loss
    (True, 0.7, "validated, won"),
])
def test_a_noisy_judge_forgives_the_paired_gate_one_verdict(noisy, cand, verdict):
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    runs = [object()] * 10
    loop = SimpleNamespace(
        _gate_examples=lambda state, st: [0, 1], _batch_gate=lambda state, st, rules, demos, gate: (cand, 0.6, runs),
        _last=lambda state: True, candidate=lambda rules, demos: object(),
        _validate=lambda state, st, c, won, cruns: (True, "validated, won" if won else "validated, not won"),
    )
    st = SimpleNamespace(record=SimpleNamespace(), demos_only=False, ungated=False)
    got = Loop._gate(loop, SimpleNamespace(noisy=noisy), st, {}, {})
    assert (got[1] if got[0] else st.record.verdict) == verdict


def test_a_noisy_judges_validation_loss_after_a_paired_win_is_judged_again(caplog):
    # The large trainset at 60 calls: a paired win (1 of 8 right to 6 of 8) meets four validation
    # examples that the noisy judge calls wrong on two of three right answers. Judged again, the
    # candidate's outputs there tie the student, and the win stands.
    task = make_task("large", 4)
    with caplog.at_level(logging.INFO, logger="tarvik"):
        best = compile_on(task, SimLM(4), metric=task.metrics("noisy")[0], max_lm_calls=60, seed=4,
                          reflection_lm=SimLM(4), num_threads=1)
    first = best.detailed_results.steps[0]
    assert first.candidate_batch_score > first.incumbent_batch_score
    assert "validation judged again" in caplog.text and first.verdict == "accepted"
    assert heldout(task, best, SimLM(4)) > heldout(task, task.program(), SimLM(4)) + 0.1


def test_a_paired_win_may_trail_on_validation_by_its_noise_a_tie_may_not():
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    def outcome(n_val, best, right, won, noisy=True, demos_only=False, broad=False, rejudged=None, labels=False):
        runs = [SimpleNamespace(score=SimpleNamespace(value=float(k < right)), failed=False) for k in range(n_val)]
        # Judged again (a noisy judge's paired win turned down), ``rejudged`` of them are right.
        again = None if rejudged is None else [SimpleNamespace(value=float(k < rejudged)) for k in range(n_val)]
        loop = SimpleNamespace(
            val=[None] * n_val, val_idx=list(range(n_val)), out_of_time=lambda: False, fits=lambda calls: True,
            run=lambda *a: runs, _widen=lambda *a: None,  # no validation example left to add
            _holds=lambda *a: None,  # nor a training example the incumbent got right
            runner=SimpleNamespace(rejudge=lambda examples, vruns, times: again or [r.score for r in vruns]),
        )
        loop.validation_runs = lambda program, state: Loop.validation_runs(loop, program, state)
        state = SimpleNamespace(best_val=best, calls_per_run=1.0, noisy=noisy)
        st = SimpleNamespace(record=SimpleNamespace(), demos_only=demos_only, broad=broad, number=1,
                             shown=["label"] if labels else [])
        accepted, _ = Loop._validate(loop, state, st, object(), won, [])
        # An accepted candidate's own score is the one the next must answer to.
        assert state.best_val == ((right if rejudged is None else rejudged) / n_val if accepted else best)
        return accepted, st.record.verdict

    # 16 examples: a paired win may be two behind the incumbent's 12, not three; a tie must win.
    assert outcome(16, 12 / 16, 10, won=True) == (True, "accepted")
    assert outcome(16, 12 / 16, 9, won=True) == (False, "rejected on validation")
    assert outcome(16, 12 / 16, 12, won=False) == (False, "rejected on validation")
    assert outcome(16, 12 / 16, 13, won=False) == (True, "accepted")
    # 4 examples: one behind.
    assert outcome(4, 3 / 4, 2, won=True) == (True, "accepted")
    assert outcome(4, 3 / 4, 1, won=True) == (False, "rejected on validation")
    # A metric that judges the same output alike twice: any loss on validation is a loss.
    assert outcome(16, 12 / 16, 11, won=True, noisy=False) == (False, "rejected on validation")
    assert outcome(16, 12 / 16, 12, won=True, noisy=False) == (True, "accepted")
    # ... except for a broad step's demos alone (the program's own right runs): one behind of four.
    assert outcome(4, 2 / 4, 1, won=True, noisy=False, demos_only=True, broad=True) == (True, "accepted")
    assert outcome(4, 2 / 4, 0, won=True, noisy=False, demos_only=True, broad=True) == (False, "rejected on validation")
    assert outcome(4, 2 / 4, 1, won=False, noisy=False, demos_only=True, broad=True) == (False, "rejected on validation")
    assert outcome(4, 2 / 4, 1, won=True, noisy=False, demos_only=True) == (False, "rejected on validation")
    assert outcome(4, 2 / 4, 1, won=True, noisy=False, broad=True) == (False, "rejected on validation")
    # ... and not when they bring the training labels: those are not the program's runs.
    assert outcome(4, 2 / 4, 1, won=True, noisy=False, demos_only=True, broad=True, labels=True) == (
        False, "rejected on validation")
    assert outcome(4, 2 / 4, 2, won=True, noisy=False, demos_only=True, broad=True, labels=True) == (True, "accepted")
    # A noisy judge's rejection of a paired win is judged again, and the verdicts then decide.
    assert outcome(4, 3 / 4, 1, won=True, rejudged=3) == (True, "accepted")
    assert outcome(4, 3 / 4, 1, won=True, rejudged=1) == (False, "rejected on validation")
    assert outcome(4, 3 / 4, 1, won=False, rejudged=3) == (False, "rejected on validation")  # no paired win
    assert outcome(4, 3 / 4, 1, won=True, noisy=False, rejudged=3) == (False, "rejected on validation")


@pytest.mark.parametrize(
    "added, budget, noisy, kept, verdict, best, checked",
    [
        ((4, 1), 100, False, {}, "rejected on validation", 7 / 8, 0),  # it breaks what the incumbent got right
        ((0, 3), 100, False, {}, "accepted", 6 / 8, 0),  # the incumbent's three of four were luck
        ((2, 2), 100, False, {}, "rejected on validation", 5 / 8, 0),  # no better on eight: the incumbent stays
        # ... unless the judge is noisy: a paired win's tie stands, on four (on eight it would too)
        ((4, 1), 100, True, {}, "accepted", 3 / 4, 0),
        # No budget for eight runs more: the training examples the incumbent got right every
        # time (10, 11; 12 is shown in a demo, 13 validates) are run once each, and the
        # candidate must keep them right.
        ((4, 1), 7, False, {10, 11}, "accepted", 3 / 4, 2),
        ((4, 1), 7, False, {10}, "rejected on validation", 3 / 4, 2),
        ((4, 1), 5, False, {11}, "rejected on validation", 3 / 4, 1),  # as many as the budget pays for
        ((4, 1), 4, False, {}, "accepted", 3 / 4, 0),  # nothing left at all: decided on four, as before
    ],
)
def test_a_tie_taken_on_a_paired_win_is_decided_on_twice_the_validation(added, budget, noisy, kept, verdict, best, checked):
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    # Eight validation examples, the subset the first four; the incumbent scored 3 of 4 there, the
    # candidate ties it, and each gets ``added`` right of the four added.
    val = [dspy.Example(q=f"q{i}").with_inputs("q") for i in range(8)]
    train = [dspy.Example(q=f"t{i}").with_inputs("q") for i in range(14)]
    right = {"incumbent": {0, 1, 2, *range(4, 4 + added[0])}, "candidate": {0, 1, 3, *range(4, 4 + added[1])}}
    on_train = {"candidate": kept}
    demo = SimpleNamespace(demos=[{"q": "t12"}])
    programs = {name: SimpleNamespace(name=name, named_predictors=lambda: [("p", demo)]) for name in right}
    spent, trained = [], []

    def run(program, state, examples, jobs):
        if examples is train:
            trained.extend(jobs)
            return [SimpleNamespace(score=SimpleNamespace(value=float(i in on_train[program.name])), failed=False)
                    for i, _ in jobs]
        spent.extend(jobs)
        return [SimpleNamespace(score=SimpleNamespace(value=float(i in right[program.name])), failed=False) for i, _ in jobs]

    loop = SimpleNamespace(val=val, train=train, val_idx=[0, 1, 2, 3], val_order=list(range(8)), out_of_time=lambda: False,
                           fits=lambda calls: len(spent) + len(trained) + calls <= budget, run=run,
                           candidate=lambda rules, demos: programs["incumbent"], validates=lambda i: i == 13)
    for name in ("validation_score", "validation_runs", "_widen", "_more_validation", "_holds"):
        setattr(loop, name, getattr(Loop, name).__get__(loop))
    perfect, failed = SimpleNamespace(score=SimpleNamespace(value=1.0), rollout=5), SimpleNamespace(score=SimpleNamespace(value=0.0))
    incumbent_runs = {9: [perfect, failed], 10: [perfect, perfect], 11: [perfect], 12: [perfect], 13: [perfect]}
    state = SimpleNamespace(best_val=3 / 4, calls_per_run=1.0, noisy=noisy, rules={}, demos={}, val_grown=[],
                            incumbent_runs=incumbent_runs)
    st = SimpleNamespace(record=SimpleNamespace(), demos_only=False, broad=False)
    Loop._validate(loop, state, st, programs["candidate"], True, [])
    assert (st.record.verdict, state.best_val) == (verdict, best)
    assert loop.val_idx == (list(range(8)) if budget == 100 and not noisy else [0, 1, 2, 3])
    assert state.val_grown == loop.val_idx[4:] and len(spent) == len(state.val_grown) * 2 + 4
    assert trained == [(10, 5), (11, 5)][:checked]


@pytest.mark.parametrize(
    "budget, val_score, kept, accepted",
    [
        (100, 0.75, {0}, False),  # a tie on validation, and example 1 breaks
        (100, 0.75, {0, 1}, True),
        (100, 1.0, set(), True),  # a win on validation needs no check
        (3, None, {0}, False),  # no budget for validation: the proposal's tie stands, if nothing breaks
        (3, None, {0, 1}, True),
        (0, None, set(), True),  # nor for a check: as before
    ],
)
def test_a_rejected_proposals_demos_kept_on_a_tie_must_keep_right_what_the_incumbent_got_right(
        budget, val_score, kept, accepted):
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    train = [dspy.Example(q=f"t{i}").with_inputs("q") for i in range(3)]
    spent = []

    def run(program, state, examples, jobs):
        spent.extend(jobs)
        return [SimpleNamespace(score=SimpleNamespace(value=float(i in kept)), failed=False) for i, _ in jobs]

    def validation_score(program, state):
        spent.extend([None] * 4)
        return val_score

    candidate = SimpleNamespace(named_predictors=lambda: [])
    loop = SimpleNamespace(val_idx=[10, 11, 12, 13], train=train, out_of_time=lambda: False, validates=lambda i: False,
                           fits=lambda calls: len(spent) + calls <= budget, run=run, validation_score=validation_score,
                           candidate=lambda rules, demos: candidate)
    loop._holds = Loop._holds.__get__(loop)
    right = SimpleNamespace(score=SimpleNamespace(value=1.0), rollout=None)
    state = SimpleNamespace(best_val=0.75, calls_per_run=1.0, rules={}, incumbent_runs={0: [right], 1: [right]}, noisy=False)
    record = SimpleNamespace(candidate_batch_score=0.5, incumbent_batch_score=0.5, candidate_val_score=0.75,
                             rules_proposed={}, skipped_proposals={})
    assert Loop._demos_alone(loop, state, SimpleNamespace(record=record), {"p": []}) is accepted


def test_the_paired_gate_runs_each_example_without_the_new_demos_that_show_it():
    # A model shown an example's own answer copies it: at each gate example the candidate runs
    # without the new demos that show that example (a perfect run of it, its label), and with
    # every other demo, the incumbent's own included (its runs there had them too).
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    student = dspy.Predict("question -> code")
    student.demos = [dspy.Example(question="Code 0?", code="K0")]
    train = [dspy.Example(question=f"Code {n}?", code=f"K{n}").with_inputs("question") for n in range(4)]
    demos = {"self": [dspy.Example(question="Code 1?", code="K1"), dspy.Example(question="Code 2?", code="K2"),
                      *student.demos]}
    shown = {}

    def run(programs, state, examples, jobs):  # one batch, a program per job
        for program, job in zip(programs, jobs, strict=True):
            shown[job] = sorted(d.question for d in program.demos)
        return [SimpleNamespace(job=job) for job in jobs]

    loop = SimpleNamespace(student=student, train=train, run=run, candidate=lambda rules, demos: SimpleNamespace(demos=demos["self"]))
    jobs = [(3, 1), (1, 1), (0, 1), (1, 2), (2, 1)]
    runs = Loop.gate_runs(loop, SimpleNamespace(demos={}), {}, demos, jobs)
    assert [r.job for r in runs] == jobs
    every = ["Code 0?", "Code 1?", "Code 2?"]
    assert shown == {(3, 1): every, (0, 1): every, (1, 1): ["Code 0?", "Code 2?"], (1, 2): ["Code 0?", "Code 2?"],
                     (2, 1): ["Code 0?", "Code 1?"]}


def test_the_runner_runs_a_program_per_job_in_one_batch():
    from tarvik.optimizers.fendrel.budget import CallCounter
    from tarvik.optimizers.fendrel.rollouts import Runner

    def program(code):
        p = dspy.Predict("question -> code")
        p.lm = DummyLM({"": {"code": code}})
        return p

    a, b = program("A"), program("B")
    examples = [dspy.Example(question=q, code="A").with_inputs("question") for q in ("x", "y")]
    runner = Runner(lambda ex, pred, trace=None: float(pred.code == ex.code), default_lm=None, temperature=1.0,
                    num_threads=2, counter=CallCounter())
    runs = runner.run([a, b, a], examples, [(0, None), (1, None), (0, 7)])
    assert [r.score.value for r in runs] == [1.0, 0.0, 1.0] and [r.prediction.code for r in runs] == ["A", "B", "A"]
    with pytest.raises(ValueError, match="2 programs for 3 jobs"):
        runner.run([a, b], examples, [(0, None), (1, None), (0, 7)])


@pytest.mark.parametrize("added, budget, verdict", [
    ((1, 3), 100, "accepted"),  # tied on four, better on the four added
    ((2, 2), 100, "rejected on validation"),  # tied on eight: the student stays
    ((1, 3), 4, "rejected on validation"),  # no budget for more examples: a tie on four is no win
])
def test_training_labels_that_tie_are_judged_on_twice_the_validation(added, budget, verdict):
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    val = [dspy.Example(q=f"q{i}").with_inputs("q") for i in range(8)]
    right = {"student": {0, 1, *range(4, 4 + added[0])}, "labels": {0, 2, *range(4, 4 + added[1])}}
    spent = []

    def run(program, state, examples, jobs):
        spent.extend(jobs)
        return [SimpleNamespace(score=SimpleNamespace(value=float(i in right[program.name])), failed=False) for i, _ in jobs]

    programs = {"student": SimpleNamespace(name="student", named_predictors=lambda: []),
                "labels": SimpleNamespace(name="labels", named_predictors=lambda: [])}
    loop = SimpleNamespace(val=val, val_idx=[0, 1, 2, 3], val_order=list(range(8)), out_of_time=lambda: False,
                           fits=lambda calls: len(spent) + calls <= budget, run=run,
                           candidate=lambda rules, demos: programs["labels" if demos else "student"])
    for name in ("validation_score", "validation_runs", "_widen", "_more_validation"):
        setattr(loop, name, getattr(Loop, name).__get__(loop))
    state = SimpleNamespace(best_val=2 / 4, calls_per_run=1.0, rules={}, demos={}, val_grown=[], judged=[],
                            failed_runs=0, step=0)
    loop.counter = SimpleNamespace(total=0)
    record = Loop._judge_labelled(loop, state, {"p": [dspy.Example(q="shown", a="x")]})
    assert record.verdict == verdict
    assert bool(state.demos) == (verdict == "accepted")


@pytest.mark.parametrize("alone, kept", [(5 / 6, False), (4 / 6, True), (3 / 6, True)])
def test_rules_that_came_with_the_labels_and_no_paired_gate_are_judged_apart_on_validation(alone, kept):
    # A first step whose failures were all shown with their labels is judged on validation alone
    # (no gate runs): its rules are judged apart from the labels there, and left out only when
    # the labels alone do better. (The dict-and-module program under the misleading judge at 300
    # calls had a wrong rule ride in on the labels' gain: 0.51 held-out; left out, 0.82.)
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    loop = SimpleNamespace(val_idx=list(range(6)), fits=lambda calls: True, candidate=lambda rules, demos: "alone",
                           validation_score=lambda program, state: alone)
    state = SimpleNamespace(best_val=4 / 6, calls_per_run=1.0, rules={"p": ["old"]})
    st = SimpleNamespace(record=SimpleNamespace(rules_proposed={"p": ["old", "new"]}, skipped_proposals={}))
    rules, _ = Loop._rules_apart(loop, state, st, {"p": ["old", "new"]}, {"p": ["demo"]}, [])
    assert (rules == {"p": ["old", "new"]}) is kept
    assert state.best_val == (4 / 6 if kept else alone)


@pytest.mark.parametrize("gain, alone, best, noisy, kept", [
    (1, 4 / 6, 4 / 6, False, False),  # the demos alone better on the gate, level on validation
    (0, 5 / 6, 4 / 6, False, False),  # level on the gate, better on validation
    (0, 4 / 6, 4 / 6, False, True),  # level on both: the rules stay
    (0, 5 / 6, 4 / 6, True, True),  # a noisy judge's tie on the gate: the rules stay, unjudged
    (0, 1.0, 1.0, False, True),  # nothing can score higher than a perfect validation: unjudged
    (-1, 1.0, 4 / 6, False, True),  # worse on the gate
])
def test_rules_beside_demos_are_left_out_where_the_demos_alone_do_better(gain, alone, best, noisy, kept):
    # Labels as demos with a wrong rule beside them ("Give every date day first ...", against the
    # right "Dates go in ISO form"): the formats under the misleading judge at 60 calls, the gate
    # won whole, the demos alone level with it there; on validation they scored higher.
    from types import SimpleNamespace

    from tarvik.optimizers.fendrel.loop import Loop

    validated = []
    cruns = [SimpleNamespace(example=i, rollout=1, score=SimpleNamespace(value=0.5)) for i in range(4)]
    druns = [SimpleNamespace(score=SimpleNamespace(value=0.5 + 0.5 * gain * (i == 0))) for i in range(4)]
    loop = SimpleNamespace(val_idx=list(range(6)), fits=lambda calls: True, candidate=lambda rules, demos: "alone",
                           gate_runs=lambda state, rules, demos, jobs: druns,
                           validation_score=lambda program, state: validated.append(program) or alone)
    state = SimpleNamespace(best_val=best, calls_per_run=1.0, rules={"p": ["old"]}, noisy=noisy)
    st = SimpleNamespace(record=SimpleNamespace(rules_proposed={"p": ["old", "new"]}, skipped_proposals={}))
    rules, runs = Loop._rules_apart(loop, state, st, {"p": ["old", "new"]}, {"p": ["demo"]}, cruns)
    assert (rules == {"p": ["old", "new"]}) is kept and (runs is cruns) is kept
    assert state.best_val == (best if kept else alone)
    assert bool(validated) is (gain > 0 or (gain == 0 and not noisy and best < 1.0))


@pytest.mark.filterwarnings("ignore:max_lm_calls=40 allows only")
@pytest.mark.parametrize("regime, noisy", [("noisy", True), ("rich", False), ("poor", False)])
def test_the_baseline_tells_a_judge_that_judges_one_output_two_ways(tmp_path, regime, noisy):
    task = make_task("single", 0)
    compile_on(task, SimLM(0), metric=task.metrics(regime)[0], max_lm_calls=40, log_dir=tmp_path)
    assert json.loads((tmp_path / "fendrel-state.json").read_text())["state"]["noisy"] is noisy


def test_a_judge_that_judges_one_output_two_ways_is_asked_three_times():
    # One verdict in every three on an output is flipped, the first one for some outputs: asked
    # three times, the median verdict is the true one everywhere, the baseline's runs included.
    asked = {}
    lock = threading.Lock()

    def metric(example, pred, trace=None, pred_name=None, pred_trace=None):
        key = (example.question, pred.code)
        with lock:
            asked[key] = n = asked.get(key, 0) + 1
        right = pred.code == example.code
        return float(right != ((n + len(example.question)) % 3 == 0))

    known = {f"Code {n}?": ANSWERS[f"Code {n}?"] for n in range(0, 40, 2)}
    data = {q: dspy.Example(question=q, code=a).with_inputs("question") for q, a in ANSWERS.items()}
    # The first verdict is flipped at the known questions, right at the other.
    val = [data.pop(q) for q in ("Code 20?", "Code 22?", "Code 24?", "Code 3?")]
    program = dspy.Predict("question -> code")
    program.lm = DummyLM({**{q: {"code": a} for q, a in known.items()}, "": {"code": "?"}})
    with dspy.context(lm=DummyLM({"": {"rules": "[]"}})):
        result = Fendrel(metric, max_lm_calls=60, display_progress=False, max_demos=0).compile(
            program, trainset=list(data.values())[:24], valset=val)
    assert result.detailed_results.baseline_score == 0.75
    # Every training run is judged three times (the baseline's first runs more, to see the noise).
    shown = {x.question for x in val}
    assert all(n % 3 == 0 for (q, _), n in asked.items() if q not in shown)


@pytest.mark.filterwarnings("ignore:max_lm_calls=")
@pytest.mark.parametrize("budget", [60, 300])
def test_rules_reach_the_middle_steps_when_only_the_end_is_judged(budget):
    # Four steps, only the final quote judged, the feedback naming only the kind of mistake
    # ("Wrong answer."): no step can be blamed, so each is shown its calls in the failed runs
    # beside the expected quote, and the rules land where the mistakes arise (the conversion and
    # the pricing), not at the last step; perfect runs' calls teach the middle steps as demos.
    task = make_task("deep", 3)
    best = compile_on(task, SimLM(3), metric=task.metrics("kind")[0], max_lm_calls=budget)
    d = best.detailed_results
    assert {"convert", "price.predict"} <= set(d.steps[0].targets)
    assert any("pound" in r for r in d.rules["convert"]) and any("express" in r for r in d.rules["price.predict"])
    assert d.demos["convert"] and d.demos["price.predict"]
    assert heldout(task, best, SimLM(3)) >= heldout(task, task.program(), SimLM(3)) + 0.4


def _one_step_run(family, regime, seed, **kw):
    """A run of 60 calls, which pays for one step: the task, the student's held-out score, the result."""
    task = make_task(family, seed)
    student = heldout(task, task.program(), SimLM(seed))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        best = compile_on(task, SimLM(seed), metric=task.metrics(regime)[0], max_lm_calls=60, seed=seed, num_threads=1, **kw)
    return task, student, best


def test_demos_that_tie_are_kept_by_the_step_the_run_ends_with():
    # A pipeline judged only by the kind of mistake, with a reflection that proposes no rule: the
    # step's perfect runs' calls as demos tie the student on the paired gate and on validation;
    # kept, they lift it.
    task, student, best = _one_step_run("pipeline", "kind", 6, reflection_lm=DummyLM({"": {"rules": "[]"}}))
    (step,) = best.detailed_results.steps
    assert not step.rules_proposed and step.demos_proposed
    assert step.candidate_batch_score == step.incumbent_batch_score and step.candidate_val_score == step.incumbent_val_score
    assert step.verdict == "accepted" and heldout(task, best, SimLM(6)) >= student + 0.1


def test_the_last_step_keeps_demos_whose_proposal_a_wrong_rule_sank():
    # The agent, with a quarter of the feedback stating a wrong rule: the step's proposal (rules,
    # one of them wrong, and demos) is rejected; its demos alone pass.
    task, student, best = _one_step_run("react", "misleading", 2)
    d = best.detailed_results
    if "agent.extract.predict" in d.rules:
        # Older DSPy's agent has a separate extract step: the same seed's step blames it and its
        # proposal passes whole, so the case is not reached.
        pytest.skip(f"DSPy {dspy.__version__}'s agent takes another path on this seed")
    (step,) = d.steps
    assert step.rules_proposed and step.demos_proposed and step.verdict == "accepted"
    assert "its demos passed alone" in step.skipped_proposals["agent.react"]
    assert d.rules["agent.react"] == [] and d.demos["agent.react"] > 0
    assert d.best_score > d.baseline_score and heldout(task, best, SimLM(2)) >= student + 0.2


@pytest.mark.parametrize("seed, alone", [(2, 0.5), (7, 0.75)])
def test_rules_that_gain_nothing_on_the_paired_gate_leave_the_last_validation_to_their_demos(seed, alone):
    # A pipeline at 60 calls under the misleading judge: the one step's rules (a wrong one among
    # them) and demos gain nothing on the paired gate. Its one validation goes to the demos
    # alone, kept on a win (seed 7) or a tie (seed 2); judged with the rules, the candidate lost
    # there (seed 2: 0.50 to 0.25) or tied on a validation of one right answer (seed 7).
    task, student, best = _one_step_run("pipeline", "misleading", seed)
    d = best.detailed_results
    (step,) = d.steps
    assert step.rules_proposed and step.candidate_batch_score == step.incumbent_batch_score
    assert step.verdict == "accepted" and step.candidate_val_score == alone
    assert all("its demos passed alone" in step.skipped_proposals[n] for n in step.rules_proposed)
    assert not any(d.rules.values()) and all(d.demos.values())
    assert heldout(task, best, SimLM(seed)) >= student + 0.15


@pytest.mark.parametrize("family, seed", [("modules", 7)])
def test_the_last_step_keeps_demos_that_tied_beside_rules_when_no_budget_is_left_to_judge_them(family, seed):
    # At 60 calls under the misleading judge: the one step's rules (a wrong one among them, stated
    # by a minority of the feedback) and demos tie the student on validation, not losing on the
    # paired gate, and the budget cannot pay for validating the demos alone.
    task, student, best = _one_step_run(family, "misleading", seed)
    d = best.detailed_results
    (step,) = d.steps
    assert step.rules_proposed and step.candidate_val_score == step.incumbent_val_score and step.verdict == "accepted"
    assert all("no budget was left to judge its demos alone" in step.skipped_proposals[n] for n in step.rules_proposed)
    assert not any(d.rules.values()) and all(d.demos.values()) and d.best_score == d.baseline_score
    assert heldout(task, best, SimLM(seed)) >= student


class ShownOnce(dspy.Module):
    """Answers right where its LM knows the input, and everywhere once a demo shows it how (as a
    small model that cannot keep the adapter's format until an example shows it). The examples
    hold no label under its predictor's output field: only a run can give it a demo."""

    def __init__(self, known):
        super().__init__()
        self.qa = dspy.Predict("question -> code")
        self.qa.lm = DummyLM({**{q: {"code": a} for q, a in known.items()}, "": {"code": "?"}})

    def forward(self, question):
        code = self.qa(question=question).code
        return dspy.Prediction(answer=ANSWERS[question] if self.qa.demos else code)


ANSWERS = {f"Code {n}?": f"K{n * 7 % 100}" for n in range(40)}
CODE_EXAMPLES = [dspy.Example(question=q, answer=a).with_inputs("question") for q, a in ANSWERS.items()]


def code_metric(example, pred, trace=None, pred_name=None, pred_trace=None):
    """Right when the answer is the example's code; the feedback names the expected one."""
    right = pred.answer == example.answer
    return dspy.Prediction(score=float(right), feedback="" if right else f"expected {example.answer}")


@pytest.mark.filterwarnings("ignore:max_lm_calls=")
def test_a_step_that_fails_everywhere_looks_further_for_a_run_to_show():
    train, val = CODE_EXAMPLES[:30], CODE_EXAMPLES[30:34]

    def run(known, metric=code_metric, budget=40, threads=None, attempts=None):
        with dspy.context(lm=DummyLM({"": {"rules": "[]"}})):
            return Fendrel(metric, max_lm_calls=budget, max_labelled_demos=0, display_progress=False, num_threads=threads,
                           attempts=attempts).compile(ShownOnce(known), trainset=train, valset=val)

    # Right nowhere: the first step's batch is widened past the 27 examples that leave room for a
    # paired gate (4 runs) and validation (4) after the baseline (4), to the whole trainset.
    blind = run({}).detailed_results
    widened = blind.steps[0].batch
    assert sorted(widened) == list(range(30))
    assert blind.best_score == 0.0 and blind.total_calls <= 40
    # Right only at the example the widened batch reached last: that run is found and shown.
    last = train[widened[-1]]
    best = run({last.question: last.answer})
    d = best.detailed_results
    assert d.steps[0].batch == widened and d.steps[0].verdict == "accepted"
    assert best.qa.demos[0].question == last.question  # (then the gate's right runs with it shown)
    assert d.best_score == 1.0 and d.total_calls <= 40
    # Right at the first example of the batch: no search; the step's candidate shows that run, is
    # right at every example of its gate and is accepted, and, the run's last, keeps three of
    # those runs beside it (max_demos 4), which no budget is left to judge.
    first = train[widened[0]]
    best = run({first.question: first.answer})
    (step,) = best.detailed_results.steps
    assert step.demos_proposed == {"qa": 1} and step.candidate_batch_score == 1.0 and step.verdict == "accepted"
    assert len(best.qa.demos) == 4 and best.qa.demos[0].question == first.question
    # Two attempts an example: the step's batch is smaller and its gate's reserve larger, and the
    # search solves 8 more examples, four at a time at any thread count. Right only at the first
    # of them: the second four are solved with that run shown, are right, and are shown as well.
    step = run({}, attempts=2).detailed_results.steps[0].batch
    unwidened = len(run({train[step[0]].question: train[step[0]].answer}, attempts=2).detailed_results.steps[0].batch)
    extra = step[unwidened:]
    assert len(extra) == 8
    found = train[extra[0]]
    for threads in (1, 4):
        best = run({found.question: found.answer}, threads=threads, attempts=2)
        assert best.detailed_results.steps[0].batch == step[: unwidened + 4]
        assert [x.question for x in best.qa.demos] == [train[i].question for i in extra[:1] + extra[4:7]]

    # Judged by a bare score, with a budget that pays for one step of one attempt: right at the
    # first example and nothing to reflect on, the batch is widened as well, and the run found
    # at its end is shown beside the first.
    def bare(example, pred, trace=None):
        return float(pred.answer == example.answer)

    widened = run({}, bare, 20).detailed_results.steps[0].batch
    ends = [train[widened[0]], train[widened[-1]]]
    best = run({x.question: x.answer for x in ends}, bare, 20)
    d = best.detailed_results
    assert d.steps[0].batch == widened and not d.steps[0].pairs and d.steps[0].verdict == "accepted"
    assert {x.question for x in best.qa.demos[:2]} == {x.question for x in ends}


class ShownOnceInTwoSteps(ShownOnce):
    """ShownOnce with a second step that copies the code out: the feedback on its answer names
    neither step's output field, so no failure can be blamed on a step."""

    def __init__(self, known):
        super().__init__(known)
        self.copy = dspy.Predict("code -> final")
        self.copy.lm = DummyLM({"": {"final": "done"}})

    def forward(self, question):
        pred = super().forward(question)
        self.copy(code=pred.answer)
        return pred


class RightWhenNotSampled(ShownOnce):
    """ShownOnce that is right at the input its LM knows only at the LM's own settings: a sample
    at a higher temperature garbles the code (as a small model's does)."""

    def forward(self, question):
        pred = super().forward(question)
        sampled = (self.qa.lm.kwargs.get("temperature") or 0) > 0
        return dspy.Prediction(answer="?") if sampled and not self.qa.demos else pred


@pytest.mark.filterwarnings("ignore:max_lm_calls=")
@pytest.mark.parametrize("program, demos", [
    # Nothing to reflect on: the failures' feedback names no step's field. The examples the
    # search adds are solved with the batch's right run shown, are right, and their runs are
    # shown as well, up to max_demos a step.
    (ShownOnceInTwoSteps, {"qa": 4, "copy": 4}),
    # One attempt an example: nothing to contrast, so no sampling. The run at the one known
    # example is right at the LM's own settings (temperature 0), and it is found and shown.
    (RightWhenNotSampled, {"qa": 1}),
])
def test_a_broad_step_of_one_attempt_shows_the_right_run_it_finds(program, demos):
    # Right only at the first example of the broad step's batch.
    train, val = CODE_EXAMPLES[:30], CODE_EXAMPLES[30:34]

    def run(known):
        with dspy.context(lm=DummyLM({"": {"rules": "[]"}})):
            return Fendrel(code_metric, max_lm_calls=40, max_labelled_demos=0, display_progress=False,
                           attempts=1).compile(program(known), trainset=train, valset=val)

    first = train[run({}).detailed_results.steps[0].batch[0]]
    best = run({first.question: first.answer})
    (step,) = best.detailed_results.steps
    assert step.demos_proposed == demos and step.verdict == "accepted"
    assert best.qa.demos[0].question == first.question


@pytest.mark.filterwarnings("ignore:max_lm_calls=")
def test_a_search_leaves_room_for_a_retried_reflection_and_validation():
    # The reflection's first answer has too many rules and is asked again: the search kept two
    # calls for it, and the step still validates its candidate (the run found there) in budget.
    train, val = CODE_EXAMPLES[:34], CODE_EXAMPLES[34:38]
    many = {"rules": str([f"Rule number {k} is a rule about codes." for k in range(12)])}
    few = {"rules": str(["Write the code as K and the number."])}
    with dspy.context(lm=DummyLM([many, few])):
        best = Fendrel(code_metric, max_lm_calls=38, max_labelled_demos=0, display_progress=False).compile(
            ShownOnce({train[5].question: train[5].answer}), trainset=train, valset=val)
    d = best.detailed_results
    (step,) = d.steps
    assert d.reflection_calls == 2 and step.verdict == "accepted" and d.total_calls <= 38
    assert best.qa.demos[0].question == train[5].question


@pytest.mark.parametrize("valset", ["apart", "trainset"])
def test_budget_left_after_the_steps_buys_demos_for_accepted_demos_only(valset):
    # One step of four examples, one of them known: its run is shown and the gate's runs with it
    # are right. The budget left after the step then solves fresh examples with the final program,
    # and their right runs join its demos up to max_demos, never an example validation scored.
    train = CODE_EXAMPLES[:30]
    val = CODE_EXAMPLES[30:34] if valset == "apart" else None

    def run(known, budget=40):
        scored = []

        def metric(example, pred, trace=None, pred_name=None, pred_trace=None):
            scored.append(example.question)
            return code_metric(example, pred)

        with dspy.context(lm=DummyLM({"": {"rules": "[]"}})):
            best = Fendrel(metric, max_lm_calls=budget, max_steps=1, batch_size=4, attempts=1, max_demos=6,
                           max_labelled_demos=0, num_threads=2, display_progress=False).compile(
                ShownOnce(known), trainset=train, valset=val)
        return best, scored[:4]  # the baseline's runs are the validation examples

    blind, _ = run({})
    # Nothing passed a gate: no budget is spent on demos.
    assert not blind.qa.demos and blind.detailed_results.total_calls == 9
    batch = blind.detailed_results.steps[0].batch
    known = {train[batch[0]].question: train[batch[0]].answer}
    for budget, demos in ((40, 6), (17, 5)):
        best, validated = run(known, budget)
        d = best.detailed_results
        shown = [x.question for x in best.qa.demos]
        assert d.steps[0].verdict == "accepted" and d.total_calls <= budget
        assert len(shown) == demos == len(set(shown)) and shown[:4] == [train[i].question for i in batch]
        assert not set(shown) & set(validated)


@pytest.mark.parametrize("shown, added", [(0, 4), (2, 2), (4, 0), (19, 0)])
def test_unjudged_demos_fill_a_predictor_to_max_demos_in_all(shown, added):
    # The last accepted candidate's perfect gate runs join its demos while the predictor holds
    # fewer than max_demos, the labels it shows counted: a prompt of nineteen labels gets none.
    from types import SimpleNamespace

    from tarvik.optimizers.core.types import Score
    from tarvik.optimizers.fendrel.loop import Loop
    from tarvik.optimizers.fendrel.rollouts import Call, Run

    train = CODE_EXAMPLES[:30]
    labels = [dspy.Example(question=ex.question, answer=ex.answer) for ex in train[10 : 10 + shown]]

    def perfect(i):
        call = Call("qa", {"question": train[i].question}, "", {"answer": train[i].answer}, "", "")
        return Run(i, None, Score(1.0), [call])

    program = ShownOnce({})
    loop = SimpleNamespace(student=program, permitted=["qa"], max_demos=4, train=train, validates=lambda i: False)
    state = SimpleNamespace(demos={"qa": list(labels)}, incumbent_runs={i: [perfect(i)] for i in range(6)})
    Loop._more_demos(loop, state)
    assert state.demos["qa"][:shown] == labels
    assert [d.question for d in state.demos["qa"][shown:]] == [train[i].question for i in range(added)]


@pytest.mark.filterwarnings("ignore:max_lm_calls=")
def test_no_validation_example_is_shown_as_a_demo_when_the_valset_is_the_trainset():
    # Without a valset, validation runs on training examples, which steps also solve. A right run
    # at one of them would score it by its own answer if it were shown: wherever the one known
    # example falls, no demo shows a validation example, and where it is one, no demo is found.
    train = CODE_EXAMPLES[:12]
    accepted = 0
    for known in train:
        scored = []

        def metric(example, pred, trace=None, pred_name=None, pred_trace=None):
            scored.append(example.question)
            return code_metric(example, pred)

        with dspy.context(lm=DummyLM({"": {"rules": "[]"}})):
            best = Fendrel(metric, max_lm_calls=40, max_labelled_demos=0, display_progress=False).compile(
                ShownOnce({known.question: known.answer}), trainset=train)
        validated = list(dict.fromkeys(scored))[:4]  # the baseline's examples, first
        shown = {x.question for x in best.qa.demos}
        assert not shown & set(validated)
        assert bool(shown) == (known.question not in validated)
        accepted += bool(shown)
    assert accepted == 8


# A reflection answer as a small real model writes them (the forms are those of the real runs'
# rules, on a task of this file's own): one general rule, the rest not rules of the task.
RECORDED_RULES = [
    "Write every amount with two decimals and the currency code after it.",
    "The amount for the Kelmar Market receipt is 45.50 EUR, not 45 EUR.",  # one example's answer
    "Always write amounts as \"45 EUR\".",  # a form no label has
    "<field_tag>amount</field_tag> <field_value>45.50 EUR</field_value>",  # a demo's markup
    "[[ ## amount ## ]]",
    "Write the amount the text states.",  # the instructions again
]


def _amounts():
    from tarvik.optimizers.core.types import Score
    from tarvik.optimizers.fendrel.rollouts import Call, Run

    sig = dspy.Signature("text -> amount", "Write the amount the text states.")
    texts = [("Paid forty-five euros fifty at Kelmar Market.", "45.50 EUR"), ("Twelve euros at the bakery.", "12.00 EUR"),
             ("A bill of 7 euros 25 cents at Dorvel.", "7.25 EUR"), ("A refund of 130 euros.", "130.00 EUR")]
    train = [dspy.Example(text=t, amount=a).with_inputs("text") for t, a in texts]

    def run(i, amount, score):
        call = Call("predict", {"text": texts[i][0]}, "", {"amount": amount}, f"amount: {amount}", "")
        return Run(i, 1, Score(score), [call])

    runs = {0: [run(0, "45 EUR", 0.0), run(0, "45.50 EUR", 1.0)], 1: [run(1, "12 EUR", 0.0), run(1, "21.00 EUR", 0.0)], 2: [run(2, "7.25 EUR", 1.0)]}
    return sig, train, runs


@pytest.mark.parametrize(
    "rule, why",
    [
        (RECORDED_RULES[0], ""),
        (RECORDED_RULES[1], "names one example's answer"),
        ("The answer should be 12.00 EUR, not 21.00 EUR.", "names one example's answer"),  # a label, a wrong answer
        ("Write 45.50 EUR, not 45 EUR.", ""),  # a right and a wrong form side by side: a rule's illustration
        ("Kelmar receipts are in euros.", ""),  # a particular word alone
        ("Read 7 euros 25 cents at Dorvel as 7.25 EUR.", ""),  # the input's numbers converted: an illustration
        ("Answer 45.50 EUR for every text.", ""),  # a right value alone
        ("Write 45.50 EUR rather than 12.00 EUR.", ""),  # two examples' labels: each shared by no answer of the other
        (RECORDED_RULES[2], "asks for a form the labels do not have"),
        ("Always round to the nearest whole number.", "asks for a form the labels do not have"),
        ("Never round to a whole number.", ""),
        ('Write amounts as "130.00 EUR".', ""),
        ('Never write "45 EUR".', ""),  # quoted as what not to do
        ('Read "7 euros 25 cents" as 7.25 EUR.', ""),  # an input's form
        (RECORDED_RULES[3], "is markup of fields, not a rule"),
        (RECORDED_RULES[4], "is markup of fields, not a rule"),
        ('{"amount": "45.50 EUR"}', "is markup of fields, not a rule"),
        ("Write amounts as <number> <code>.", ""),  # placeholders, not markup
        (RECORDED_RULES[5], "repeats the instructions"),
        ("write the amount the text states", "repeats the instructions"),
        ("Write out the amount the text states.", "repeats the instructions"),  # one word more
        ("Give the amount the text states.", "repeats the instructions"),  # one word changed
        ("Write the amount the text states in euros.", ""),
        ('"Write the amount the text states. 2 pairs at 2 examples"', "repeats the instructions"),  # a real run's
        ("Write the amount the text states. Give two decimals.", ""),  # a rule after the instructions
        ("Never write the amount the text states.", ""),
        ("Correct or drop rules the evidence contradicts.", "repeats the reflection prompt"),  # a real run's
        ("Add one rule for each recurring kind of mistake.", "repeats the reflection prompt"),
        ("Keep the list short.", ""),  # three words: a phrase
        # A small reflection model looping (a real run's, on amounts like these): the rule before
        # the loop is kept; parallel clauses that share five words are a rule.
        ("Round to two decimal places if the last digit is 0 and the number before the last digit is not 0.", ""),
        ("Round to two decimal places if the last digit is 0 and the number before the last digit is not 0"
         " and the number before the last digit is not 0.", "repeats itself"),
        ("If the text is in cents, divide by 100; if the text is in euros, keep the number.", ""),
    ],
)
def test_rules_that_are_not_general_or_contradict_the_labels_are_refused(rule, why):
    from tarvik.optimizers.fendrel.screen import RuleScreen

    sig, train, runs = _amounts()
    screen = RuleScreen.build(sig, sig.instructions, train, [0, 1, 2, 3], runs, "predict")
    assert screen.refusal(rule) == why


@pytest.mark.parametrize(
    "answered, read, why",
    [
        # The forms a real small reflection model (SmolLM2-1.7B-Instruct) wrapped its rules in.
        ("<rule>\nWrite every amount with two decimals.\n</rule>", "Write every amount with two decimals.", ""),
        ("<rule>\n<sentence>Write every amount with two decimals.</sentence>\n</rule>",
         "Write every amount with two decimals.", ""),
        ("<rule>\n<head>Write every amount with two decimals.</head>\n<tail>Put the code after it.</tail>\n</rule>",
         "Write every amount with two decimals. Put the code after it.", ""),
        ("<rule>\nWrite the amount the text states.\n</rule>", "Write the amount the text states.", "repeats the instructions"),
        # A demo's markup, in the predictor's fields or the adapter's, stays markup.
        ("<rule>Use two decimals.</rule>\n<example>\n<amount>45.50 EUR</amount>\n</example>", None,
         "is markup of fields, not a rule"),
        (RECORDED_RULES[3], None, "is markup of fields, not a rule"),
        ("<rule></rule>", None, "is markup of fields, not a rule"),
        ("Write amounts as <number> <code>.", None, ""),  # placeholders
    ],
)
def test_a_rule_wrapped_in_tags_is_read_from_inside_them(answered, read, why):
    from tarvik.optimizers.fendrel.screen import RuleScreen, unwrapped

    sig, train, runs = _amounts()
    rule = unwrapped(answered, sig.fields)
    assert rule == (answered if read is None else read)
    assert RuleScreen.build(sig, sig.instructions, train, [0, 1, 2, 3], runs, "predict").refusal(rule) == why


def test_a_form_in_placeholders_must_be_one_the_labels_have():
    from tarvik.optimizers.fendrel.screen import RuleScreen

    sig = dspy.Signature("text -> date", "Write the date the text names.")
    texts = [("Signed on 15/03/2028.", "2028-03-15"), ("Due the 2nd of May, 2027.", "2027-05-02")]
    train = [dspy.Example(text=t, date=d).with_inputs("text") for t, d in texts]
    screen = RuleScreen.build(sig, sig.instructions, train, [0, 1], {}, "predict")
    assert screen.refusal("Dates are written DD/MM/YYYY, with slashes.") == "asks for a form the labels do not have"
    assert screen.refusal("Write times as HH:MM.") == "asks for a form the labels do not have"
    for kept in ["Write the date as YYYY-MM-DD.", "Read DD/MM/YYYY as day, month, year; answer YYYY-MM-DD.",
                 "Never write DD/MM/YYYY.", "Write the year in full."]:
        assert screen.refusal(kept) == ""


def test_labels_held_under_another_name_are_read_by_the_rule_screen():
    from tarvik.optimizers.fendrel.screen import RuleScreen

    sig, train, runs = _amounts()
    renamed = [dspy.Example(text=ex.text, answer=ex.amount).with_inputs("text") for ex in train]
    rule = "Always round to the nearest whole number."
    assert RuleScreen.build(sig, sig.instructions, renamed, [0, 1], runs, "predict").refusal(rule) == ""
    screen = RuleScreen.build(sig, sig.instructions, renamed, [0, 1], runs, "predict", {"amount": "answer"})
    assert screen.refusal(rule) == "asks for a form the labels do not have"


@pytest.mark.parametrize("general", [True, False], ids=["one-general-rule", "none"])
def test_a_reflection_answer_keeps_only_its_general_rules(general):
    task = make_task("format", 0)
    base = "Write the catalogue entry for the archivist's note."
    good = "Write a date as the year, month and day, with hyphens between them."
    answer = [good] * general + [base, "[[ ## entry ## ]]", "<field_tag>entry</field_tag> <field_value>B-012</field_value>"]
    reflection = DummyLM({"": {"rules": json.dumps(answer)}})
    with dspy.context(lm=SimLM(0)):
        d = Fendrel(task.metric, reflection_lm=reflection, max_steps=1, max_demos=0, display_progress=False).compile(
            task.program(), trainset=task.train, valset=task.val).detailed_results
    step = d.steps[-1]
    if general:
        assert step.rules_proposed == {"write": [good]}
    else:
        assert step.rules_proposed == {} and step.verdict == "no proposal"
        assert step.skipped_proposals["write"] == ("every rule was refused: 1 repeats the instructions; "
                                                   "2 is markup of fields, not a rule")


def test_labels_held_under_another_name_are_found_by_the_metric():
    from tarvik.optimizers.fendrel.evidence import label_fields, labelled_demos
    from tarvik.optimizers.fendrel.rollouts import metric_caller

    sig = dspy.Signature("text -> date")
    texts = [("Due on 3 May 2028.", "2028-05-03"), ("Paid 2028/01/09.", "2028-01-09"), ("Sent March 2, 2027.", "2027-03-02")]
    answer = [dspy.Example(text=t, answer=a).with_inputs("text") for t, a in texts]
    named = [dspy.Example(text=t, date=a).with_inputs("text") for t, a in texts]
    two = [dspy.Example(text=t, answer=a, note="x").with_inputs("text") for t, a in texts]

    def exact(example, pred, trace=None):
        return float(pred.date == example.answer)

    def reads_date(example, pred, trace=None):
        return float(pred.date == example.date)

    def other(example, pred, trace=None):
        return float(pred.date == "never")

    for train, metric, found in [
        (answer, exact, {"date": "answer"}),
        (named, reads_date, {"date": "date"}),
        (answer, other, {}),  # the metric does not vouch for it
        (answer, reads_date, {}),  # the metric cannot read such a prediction (it raises)
        (two, exact, {}),  # which of two fields holds the label is not guessed
    ]:
        assert label_fields(sig, train, [0, 1, 2], metric_caller(metric)) == found
    demos = labelled_demos(sig, answer, [0, 1, 2], 2, {"date": "answer"})
    assert [sorted(d.toDict()) for d in demos] == [["date", "text"]] * 2
    assert {d.date for d in demos} <= {a for _, a in texts}

    # End to end: the student never gets one right (no perfect run to take a demo from), yet the
    # first step proposes the labels as demos.
    class Wrong(dspy.Module):
        def __init__(self):
            super().__init__()
            self.self = dspy.Predict(sig)

        def forward(self, text):
            return self.self(text=text)

    def scored(example, pred, trace=None):
        right = pred.date == example.answer
        return dspy.Prediction(score=float(right), feedback="" if right else f"Expected {example.answer}.")

    train = [dspy.Example(text=f"{t} ({k})", answer=a).with_inputs("text") for k in range(4) for t, a in texts]
    with dspy.context(lm=DummyLM({"": {"date": "no date"}})), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a small budget's warning
        d = Fendrel(
            scored, reflection_lm=DummyLM({"": {"rules": "[]"}}), max_lm_calls=40, display_progress=False,
            num_threads=1,
        ).compile(Wrong(), trainset=train, valset=answer).detailed_results
    assert d.steps[0].demos_proposed.get("self", 0) > 0
