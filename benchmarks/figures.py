"""Renders the benchmark table from the JSON files of one or more `scripts/bench-all --out DIR` runs.

    python benchmarks/figures.py DIR [DIR...]    (reads each DIR/bench-3.*.json, prints Markdown)

One row per workload, one column per CPython. Each cell: the native time, then the ratios
pure Python / native, Cython / native and mypyc / native (above 1: native is faster), and for
trivial calls native / the compiled `[]` builtin floor. With several runs, each figure is the
median over the runs, and a closing line says how far the runs spread.
"""

import json
import statistics
import sys
from pathlib import Path

ROWS = [
    ("overhead/mine_tiered_pairs/pos", "`mine_tiered_pairs(ex, [], fmt)`"),
    ("overhead/mine_tiered_pairs/kw", "the same by keyword"),
    ("overhead/group_by_error_type/pos", "`group_by_error_type([])`"),
    ("overhead/select_failure_focused_examples/pos", "`select_failure_focused_examples([])`"),
    ("overhead/_make_pair/pos", "`_make_pair`, one record, C formatter"),
    ("group/10000x8/SimpleNamespace", "`group_by_error_type`, 10k `SimpleNamespace`"),
    ("group/10000x8/ContrastiveExample", "`group_by_error_type`, 10k records"),
    ("select/10000x0-5/records", "`select_failure_focused_examples`, 10k results"),
    ("mine/100x8/records+ExampleFormatter", "`mine_tiered_pairs`, 8 attempts, project's records (per example)"),
    ("mine/100x8/dict+len", "`mine_tiered_pairs`, 8 attempts, `dict` records, `len` (per example)"),
    ("modwright/extract_instructions/custom", "`extract_instructions`, custom module"),
    ("modwright/inject_instructions/ChainOfThought", "`inject_instructions`, ChainOfThought"),
]
RATIOS = [("python_over_native", ""), ("cython_over_native", ""), ("mypyc_over_native", ""),
          ("native_over_empty_list", "floor ")]
# The whole table as a regular expression for bench.py --only.
ONLY = "^(" + "|".join(name.replace("+", r"\+") for name, _ in ROWS) + ")$"


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s * 1e9:.2g} ns"


def spread(values):
    """(max - min) / median of a run's figures, or None for a single run."""
    return (max(values) - min(values)) / statistics.median(values) if len(values) > 1 else None


def load(folders):
    """{python version: [one run's JSON per folder]}, versions in order."""
    by_version = {}
    for folder in folders:
        for path in sorted(Path(folder).glob("bench-3.*.json")):
            run = json.loads(path.read_text())
            by_version.setdefault(run["python"], []).append(run)
    return dict(sorted(by_version.items(), key=lambda kv: tuple(int(x) for x in kv[0].split("."))))


def main(folders):
    by_version = load(folders)
    if not by_version:
        sys.exit(f"figures.py: no bench-3.*.json in {', '.join(folders)}")
    runs = [r for rs in by_version.values() for r in rs]
    first, count = runs[0], min(len(rs) for rs in by_version.values())
    machine = first["machine"]
    dates = sorted({r["date"][:10] for r in runs})
    loads = [x[0] for r in runs for x in (r["machine"].get("loadavg"), r.get("loadavg_end")) if x]
    load_note = ""
    if loads:
        load_note = (f" The machine's 1-minute load average at the start and end of each "
                     f"interpreter's run: {min(loads):.1f} to {max(loads):.1f}.")
    what = "One run" if count == 1 else f"The median of {count} runs"
    print(
        f"{what} of `scripts/bench-all` on {' to '.join([dates[0], dates[-1]] if len(dates) > 1 else dates)}: "
        f"{', '.join('CPython ' + v for v in by_version)}; {machine['cpu']}, "
        f"{machine['logical_cpus']} logical CPUs, {machine['system'].split('-with')[0]}; DSPy "
        f"programs as in `benchmarks/bench.py`; each figure of a run the best of {first['repeats']} repeats."
        f"{load_note} Cython: `{' '.join(first.get('cython_command') or ['(not built)'])}` of "
        f"`benchmarks/reference.py`, `{' '.join(first.get('compiler') or ['?'])}`; mypyc: "
        f"`{' '.join(first.get('mypyc_command') or ['(not built)'])}` (mypy {first.get('mypyc') or '-'}).\n"
    )
    print(
        "Each cell: native time; pure Python ÷ native; Cython ÷ native; mypyc ÷ native; for trivial "
        "calls also native ÷ a compiled builtin that returns a new `[]` (the floor).\n"
    )
    print("| workload | " + " | ".join(f"CPython {v}" for v in by_version) + " |")
    print("|---|" + "---|" * len(by_version))
    time_spreads, ratio_spreads = [], []
    for name, label in ROWS:
        cells = []
        for version_runs in by_version.values():
            rows = [row for run in version_runs for row in run["rows"] if row["name"] == name]
            if not rows:
                cells.append("—")
                continue
            times = [row["seconds"]["native"] for row in rows]
            cell = fmt_time(statistics.median(times))
            if spread(times) is not None:
                time_spreads.append(spread(times))
            for key, prefix in RATIOS:
                values = [row[key] for row in rows if row.get(key)]
                if values:
                    cell += f"; {prefix}{statistics.median(values):.2f}×"
                    if spread(values) is not None:
                        ratio_spreads.append(spread(values))
            cells.append(cell)
        print(f"| {label} | " + " | ".join(cells) + " |")
    if time_spreads:
        print(
            f"\nBetween the {count} runs, a cell's native time spread (max − min, over the median) by "
            f"{statistics.median(time_spreads):.0%} in the median cell and {max(time_spreads):.0%} at most; "
            f"a ratio by {statistics.median(ratio_spreads):.0%} in the median and {max(ratio_spreads):.0%} at most."
        )


if __name__ == "__main__":
    if sys.argv[1:2] == ["--only"]:
        print(ONLY)
    else:
        main(sys.argv[1:] or ["build/bench/out"])
