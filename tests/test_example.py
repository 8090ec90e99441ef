"""The optimisation-loop example runs offline and reports what each step of the loop produced."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from hung import HUNG

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "examples" / "optimisation_loop.py"


@pytest.fixture(scope="module")
def run():
    # The script must import the same tarvik build as this process, installed or in place.
    path = [entry or os.getcwd() for entry in sys.path]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    return subprocess.run(
        [sys.executable, str(SCRIPT)], cwd=ROOT, env=env, capture_output=True, text=True, timeout=HUNG
    )


@pytest.fixture(scope="module")
def out(run):
    assert run.returncode == 0, run.stderr
    return run.stdout


def section(out, title):
    """The indented lines that follow the line starting with ``title``."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title)) + 1
    body = []
    for line in lines[start:]:
        if line and not line.startswith("  "):
            break
        if line:
            body.append(line.strip())
    return body


def test_runs_cleanly(run):
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr
    assert "discouraged" not in run.stderr


def test_says_its_lm_is_an_offline_stand_in(out):
    first = out.split("\n\n", 1)[0]
    assert first.startswith("The LM in this run is ExamLM, an offline, scripted stand-in")
    assert "make_lm()" in first


def test_pairs_are_mined_and_grouped_by_error_type(out):
    assert "Mined 15 contrastive pairs from 12 examples" in out
    groups = [line.split(",")[0] for line in section(out, "(per example")]
    # Groups appear in the order their error type is first met.
    assert groups == [
        "verbose: 5 pairs at 3 examples",
        "largest_city: 4 pairs at 2 examples",
        "native_name: 4 pairs at 2 examples",
        "former_capital: 2 pairs at 1 example",
    ]


def test_rules_come_from_groups_seen_at_several_examples(out):
    assert section(out, "Rules written") == [
        "- Give the city name only, not a sentence like 'The capital of Japan is Tokyo.'  [verbose]",
        "- Sydney is the largest city of Australia, not its capital (Canberra).  [largest_city]",
        "- Roma is the local name: give the English name, Rome.  [native_name]",
        "(no rule for former_capital: seen at 1 example only)",
    ]
    new = section(out, "New instructions:")
    assert new[:2] == ["Answer with the name of the capital city.", "Rules:"]
    assert len(new) == 5
    assert "Demos: What is the capital of Japan? Tokyo, What is the capital of Australia? Canberra, " in out


def test_score_rises_after_one_iteration(out):
    body = section(out, "Score on the 12 training examples")
    score = {line.split()[0]: float(line.split()[1]) for line in body}
    # The offline LM drops the habits the rules and demos name; former_capital got neither.
    assert score == {"before": 0.59, "after": 0.86}


def test_selection_keeps_what_the_iteration_did_not_fix(out):
    body = section(out, "Kept for the next iteration: 3 of 12 examples")
    assert [line.split("?")[0].rsplit(" ", 1)[-1] for line in body] == ["Myanmar", "Kazakhstan", "France"]
    assert [line.split("?")[1].split("(")[0].split() for line in body] == [
        ["best", "1.0,", "spread", "1.0", "->", "priority", "1.0"],
        ["best", "0.0,", "spread", "0.0", "->", "priority", "1.0"],
        ["best", "1.0,", "spread", "0.0", "->", "priority", "0.0"],
    ]
    assert body[2].endswith("(mastered; fills the floor of 30% of 12 = 3)")


def test_original_program_is_untouched(out):
    assert "Original program unchanged: yes" in out.splitlines()


OPTIMISE = ROOT / "examples" / "optimise.py"


def sim_answers_tasks():
    """Whether the simulated LM the example uses recognises this DSPy's task prompts."""
    import dspy
    from simworld import SimLM, make_task

    task = make_task("single", 0)
    with dspy.context(lm=SimLM(0)):
        answer = task.program()(**task.test[0].inputs()).answer
    return len(str(answer).split()) <= 3


@pytest.fixture(scope="module")
def optimise():
    path = [entry or os.getcwd() for entry in sys.path]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    return subprocess.run(
        [sys.executable, str(OPTIMISE)], cwd=ROOT, env=env, capture_output=True, text=True, timeout=HUNG
    )


def test_optimise_example_improves_the_program_and_says_what_it_spent(optimise):
    if not sim_answers_tasks():
        pytest.skip("simworld's LM does not read this DSPy's task prompts")
    assert optimise.returncode == 0, optimise.stderr
    assert "Traceback" not in optimise.stderr
    out = optimise.stdout
    score = {line.split()[0]: float(line.split()[1]) for line in section(out, "Score on 40 held-out questions")}
    assert score["after"] >= score["before"] + 0.3
    rules = section(out, "Rules per predictor")
    # The query writer causes the pipeline's errors, so it gets the rules; the answerer none.
    assert rules[0].startswith("write_query: ") and not rules[0].startswith("write_query: 0 rules")
    assert any(line.startswith("answer.predict: 0 rules, ") for line in rules)
    # The steps' header counts the steps listed under it, against the plan, and says why they stopped.
    header = next(line for line in out.splitlines() if line.startswith("Steps:"))
    assert header.startswith(f"Steps: {len(section(out, 'Steps:'))} run of the ") and "; stop: " in header
    spent = next(line for line in out.splitlines() if line.startswith("Calls spent:"))
    total, budget = (int(x) for x in spent.split("= ")[1].split(" (")[0].split(" of "))
    assert total <= budget == 150
    assert f"(the LM counted {total})" in spent


def test_optimise_example_says_its_lm_is_a_stand_in():
    doc = OPTIMISE.read_text()
    assert "offline scripted stand-in" in doc
    assert "dspy.LM(" in doc and "rollout_id" in doc
