"""The optimisation-loop example runs offline and reports what each step of the loop produced."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "examples" / "optimisation_loop.py"


@pytest.fixture(scope="module")
def run():
    # The script must import the same tarvik build as this process, installed or in place.
    path = [entry or os.getcwd() for entry in sys.path]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    return subprocess.run(
        [sys.executable, str(SCRIPT)], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120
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


def test_pairs_are_mined_and_grouped_by_error_type(out):
    assert "Mined 10 contrastive pairs from 12 examples:" in out
    groups = [line.split(",")[0] for line in section(out, "Mined ")]
    # Groups appear in the order their error type is first met.
    assert groups == ["wrong_answer: 4 pairs", "verbose: 4 pairs", "empty: 2 pairs"]


def test_selection_keeps_unmastered_examples_hardest_first(out):
    assert "Kept for the next iteration: 7 of 12 examples" in out
    body = section(out, "Kept for the next iteration")
    kept = [line.split("?")[0].rsplit(" ", 1)[-1] for line in body if line.startswith("What")]
    priorities = [line.rsplit(" ", 1)[-1] for line in body if line.startswith("What")]
    assert kept == ["Japan", "Australia", "Kenya", "Switzerland", "Morocco", "Brazil", "Turkey"]
    assert priorities == ["1.0"] * 5 + ["0.4"] * 2
    assert body[-1] == "dropped as mastered: Paris, Ottawa, Rome, Cairo, Oslo"


def test_instructions_before_and_after(out):
    assert section(out, "Old instructions:") == ["Answer with the name of the capital city."]
    new = section(out, "New instructions:")
    assert new[0] == "Answer with the name of the capital city."
    assert "- wrong_answer (4 pairs): Expected Tokyo, got Kyoto." in new
    assert "- empty (2 pairs): The answer was empty: always name a city." in new


@pytest.mark.parametrize(
    "line",
    [
        "Improved program answered 'Bern' with 3 demos",
        "LM prompt carries the new instructions: yes",
        "LM prompt carries the demos: yes",
        "Original program unchanged: yes",
    ],
)
def test_improved_copy_reaches_the_lm_and_original_is_untouched(out, line):
    assert line in out.splitlines()
