"""Fendrel end to end on a real small model, served by llama.cpp's llama-server on 127.0.0.1 and
reached through dspy.LM, as a user would run it.

The server and the model come from ``benchmarks/local_lm.py``'s cache folder. The test prepares
them itself only when TARVIK_REAL_LM=1 (CI sets it and starts the preparation early); otherwise it
runs when the cache holds them and is skipped, saying why, when it does not. A hub that cannot
be reached skips it with the hub's answer; any other failure to prepare fails it.
"""

import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))

import dspy  # noqa: E402
import local_lm  # noqa: E402
from real_tasks import make_task  # noqa: E402

from tarvik.optimizers.fendrel import Fendrel  # noqa: E402

MODEL = "135m"
BUDGET = 40


@pytest.fixture(scope="module")
def server():
    if local_lm.prepared(MODEL) is None:
        if os.environ.get("TARVIK_REAL_LM") != "1":
            pytest.skip(f"no prepared {MODEL} model in {local_lm.cache_dir()}: run "
                        f"`python benchmarks/local_lm.py prepare --models {MODEL}` or set TARVIK_REAL_LM=1")
        try:
            local_lm.prepare([MODEL])
        except local_lm.HubUnavailable as exc:
            pytest.skip(f"the model hub is not reachable: {exc}")
    # Fewer threads than cores, none spinning: the test process and its DSPy threads need a core.
    cores = local_lm.available_cores()
    with local_lm.Server(MODEL, threads=max(1, min(4, cores - 1)), slots=2, poll=0) as running:
        yield running


def test_fendrel_through_llama_server(server, tmp_path):
    lm = dspy.LM(server.lm_name, api_base=server.api_base, api_key="local", model_type="chat",
                 temperature=0.0, max_tokens=128, cache=False, num_retries=0)
    reflection_lm = dspy.LM(server.lm_name, api_base=server.api_base, api_key="local", model_type="chat",
                            temperature=0.0, max_tokens=384, cache=False, num_retries=0)
    task = make_task("dates", seed=0, sizes=(8, 6, 4))
    student = task.program()
    optimizer = Fendrel(task.metric, reflection_lm=reflection_lm, max_lm_calls=BUDGET, max_steps=2, batch_size=3, attempts=1,
                        num_threads=2, seed=0, display_progress=False)
    before = server.requests()
    with dspy.context(lm=lm):
        best = optimizer.compile(student, trainset=task.train, valset=task.val)
    received = server.requests(quiet=2.0) - before
    results = best.detailed_results

    assert results.total_calls <= BUDGET, results.stop_reason
    assert results.steps, "no step ran"
    assert received == results.task_calls + results.reflection_calls, (
        f"the server finished {received} completions, Fendrel counted "
        f"{results.task_calls} task + {results.reflection_calls} reflection calls")

    path = tmp_path / "best.json"
    best.save(str(path))
    loaded = task.program()
    loaded.load(str(path))
    assert loaded.dump_state() == best.dump_state()
    assert student.dump_state() == task.program().dump_state()  # the student is left as it was


def test_a_terminated_client_stops_its_server(server):
    # (``server``: the model is prepared.) The server runs in a session of its own; a client
    # that SIGTERM ends must not leave it running.
    import signal
    import subprocess
    import textwrap

    code = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(ROOT / "benchmarks")!r})
        import local_lm
        with local_lm.Server({MODEL!r}, threads=1, slots=1, poll=0) as s:
            print(s.process.pid, flush=True)
            time.sleep(300)
    """)
    client = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    pid = int(client.stdout.readline())
    try:
        client.terminate()
        assert client.wait() == 128 + signal.SIGTERM
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    finally:
        client.kill()
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_from_json_a_later_run_replaces_an_earlier_one_unless_it_failed(tmp_path, capsys):
    import json

    import real_lm

    def run(optimizer, seed, status, score):
        rec = {"task": "dates", "optimizer": optimizer, "budget": 100, "seed": seed, "status": status}
        if status == "ok":
            rec.update(held_out=score, task_calls_server=80, task_calls_dspy=80, reflection_calls_server=4,
                       reflection_calls_dspy=4, task_tokens=1000, reflection_tokens=1000, wall_s=10.0)
        else:
            rec["error"] = "AdapterParseError: boom"
        return rec

    def write(name, commit, runs):
        prov = {"date": f"2027-01-02 {commit}", "commit": commit, "fendrel": commit, "machine": "m", "python": "p",
                "packages": "k"}
        path = tmp_path / name
        path.write_text(json.dumps({"provenance": prov, "load": "?", "runs": runs}))
        return str(path)

    old = write("old.json", "aaa", [run("fendrel", 0, "ok", 0.10), run("gepa", 0, "ok", 0.30), run("fendrel", 1, "ok", 0.20)])
    new = write("new.json", "bbb", [run("fendrel", 0, "ok", 0.90), run("fendrel", 1, "error", None)])
    assert real_lm.main(["--from-json", f"{old},{new}"]) == 0
    text = capsys.readouterr().out
    # Seed 0 rerun on newer code replaces the old run; seed 1's failed rerun leaves the old one.
    assert "| dates | fendrel | 0.55 ± 0.49 |" in text
    assert "| dates | gepa | 0.30 |" in text
    # Which commits each optimiser's runs come from.
    assert "fendrel: 2027-01-02 aaa, commit aaa (fendrel aaa); 2027-01-02 bbb, commit bbb (fendrel bbb); gepa: " in text
