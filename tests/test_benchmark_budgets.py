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
