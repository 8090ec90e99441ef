"""Renders the README's benchmark table from the JSON files of one `scripts/bench-all --out DIR` run.

    python benchmarks/figures.py DIR        (reads DIR/bench-3.*.json, prints Markdown)

One row per workload, one column per CPython: the native time, then the ratios pure Python /
native and Cython / native (above 1: native is faster), and for trivial calls native / the
compiled `[]` builtin floor.
"""

import json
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


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s * 1e9:.2g} ns"


def main(folder):
    runs = [json.loads(p.read_text()) for p in sorted(Path(folder).glob("bench-3.*.json"))]
    runs.sort(key=lambda r: tuple(int(x) for x in r["python"].split(".")))
    first = runs[0]
    machine = first["machine"]
    print(
        f"One run of `scripts/bench-all` on {first['date'][:10]}: "
        f"{', '.join('CPython ' + r['python'] for r in runs)}; {machine['cpu']}, "
        f"{machine['logical_cpus']} logical CPUs, {machine['system'].split('-with')[0]}; DSPy "
        f"programs as in `benchmarks/bench.py`; best of {first['repeats']} repeats. "
        f"Cython: `{' '.join(first['cython_command'])}` of `benchmarks/reference.py`, "
        f"`{' '.join(first['compiler'])}`.\n"
    )
    print(
        "Each cell: native time; pure Python ÷ native; Cython ÷ native; for trivial calls also "
        "native ÷ a compiled builtin that returns a new `[]` (the floor).\n"
    )
    print("| workload | " + " | ".join(f"CPython {r['python']}" for r in runs) + " |")
    print("|---|" + "---|" * len(runs))
    for name, label in ROWS:
        cells = []
        for run in runs:
            row = next((r for r in run["rows"] if r["name"] == name), None)
            if row is None:
                cells.append("—")
                continue
            cell = f"{fmt_time(row['seconds']['native'])}; {row['python_over_native']:.2f}×"
            if row.get("cython_over_native"):
                cell += f"; {row['cython_over_native']:.2f}×"
            if row.get("native_over_empty_list"):
                cell += f"; floor {row['native_over_empty_list']:.2f}×"
            cells.append(cell)
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench/out")
