"""The optimiser benchmark's budget arithmetic: every peer's worst case fits the runs it is given."""

import pytest

import optimizers as ob


def gepa_worst(knobs: dict[str, int]) -> int:
    # GEPA checks its budget only before an iteration; the worst iteration evaluates the parent's
    # and the candidate's minibatch, then accepts and evaluates the candidate on the whole valset.
    total, limit = knobs["valset"], knobs["max_metric_calls"]
    while total < limit:
        total += 2 * knobs["reflection_minibatch_size"] + knobs["valset"]
    return total


@pytest.mark.parametrize("n_train,n_val", [(24, 16), (8, 4), (40, 40)])
def test_worst_case_fits_the_runs(n_train: int, n_val: int) -> None:
    for runs in range(1, 400):
        gepa = ob.gepa_knobs(runs, n_val)
        if gepa is not None:
            assert gepa["valset"] <= n_val
            assert gepa_worst(gepa) <= gepa["worst_runs"] <= runs
        simba = ob.simba_knobs(runs, n_train)
        if simba is not None:
            assert simba["bsize"] <= simba["trainset"] <= n_train
            assert ob.simba_cost(simba["bsize"], simba["num_candidates"], simba["max_steps"], simba["trainset"]) <= runs
        mipro = ob.mipro_knobs(runs, n_train, n_val)
        if mipro is not None:
            assert mipro["num_candidates"] >= 3 and mipro["num_trials"] >= 1
            assert mipro["trainset"] <= n_train and mipro["valset"] <= n_val
            assert mipro["worst_runs"] <= runs
        once = ob.one_pass_knobs(runs, n_train)
        assert once is not None and once["trainset"] <= min(runs, n_train)


def test_budget_scales_with_calls_per_run() -> None:
    sizes = (24, 16, 40)
    assert ob.knobs_for("fendrel", 60, 2.0, sizes) == {"max_lm_calls": 60}
    one, two = ob.knobs_for("gepa", 300, 1.0, sizes), ob.knobs_for("gepa", 300, 2.0, sizes)
    assert one is not None and two is not None
    assert one["worst_runs"] <= 300 and two["worst_runs"] <= 150
    assert ob.knobs_for("simba", 10, 5.0, sizes) is None  # two runs fit no SIMBA step


def _records(scores: dict[str, list[float | None]]) -> list[dict[str, object]]:
    """Runs of one cell: per optimiser, a held-out score per seed 0..n (None: the run failed)."""
    out: list[dict[str, object]] = []
    for optimizer, values in scores.items():
        for seed, value in enumerate(values):
            rec: dict[str, object] = {"optimizer": optimizer, "budget_name": "small", "metric": "rich",
                                      "family": "single", "seed": seed}
            rec.update({"status": "ok", "held_out": value} if value is not None else {"status": "error"})
            out.append(rec)
    return out


@pytest.mark.parametrize("scores, won, peers", [
    # within 0.02 of the best peer on both sets
    ({"fendrel": [0.90, 0.90, 0.90, 0.80, 0.80, 0.80], "gepa": [0.91, 0.91, 0.91, 0.70, 0.70, 0.70],
      "floor": [0.50, 0.50, 0.50, 0.81, 0.81, 0.81]}, True, ["gepa", "floor"]),
    # ahead on the first set, behind by more than 0.02 on the second
    ({"fendrel": [1.0, 1.0, 1.0, 0.70, 0.70, 0.70], "gepa": [0.5, 0.5, 0.5, 0.75, 0.75, 0.75]}, False, ["gepa", "gepa"]),
    # one failed Fendrel run loses its set, however good the others
    ({"fendrel": [1.0, None, 1.0, 1.0, 1.0, 1.0], "gepa": [0.5] * 6}, False, ["gepa", "gepa"]),
    # a peer's failed run leaves its mean over the runs that finished
    ({"fendrel": [0.8] * 6, "simba": [0.9, None, 0.9, 0.5, 0.5, 0.5]}, False, ["simba", "simba"]),
])
def test_a_cell_is_won_only_on_every_seed_set(scores, won, peers) -> None:
    cells = ob.verdicts(_records(scores), [[0, 1, 2], [3, 4, 5]], list(scores))
    cell = cells[("small", "rich", "single")]
    assert cell["won"] is won
    assert [e["peer"] for e in cell["sets"]] == peers


def test_a_run_in_a_later_file_replaces_the_same_run_of_an_earlier_one() -> None:
    grid = _records({"fendrel": [0.5, 0.5], "gepa": [0.7, 0.7]})
    again = _records({"fendrel": [0.9]})
    runs = ob.merged_runs([{"runs": grid}, {"runs": again}])
    assert sorted((r["optimizer"], r["seed"], r["held_out"]) for r in runs) == [
        ("fendrel", 0, 0.9), ("fendrel", 1, 0.5), ("gepa", 0, 0.7), ("gepa", 1, 0.7)]
