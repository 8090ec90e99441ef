"""What a run did, step by step: the records attached to the optimised program."""

from __future__ import annotations

import os
import copy
from dataclasses import asdict, dataclass, field, fields
from typing import Any

__all__ = ["FendrelResults", "StepRecord"]


@dataclass(slots=True)
class StepRecord:
    """One step: its targets, the evidence each had, the proposal and the verdict."""

    step: int
    targets: list[str]
    batch: list[int]
    pairs: dict[str, dict[str, int]] = field(default_factory=dict)  # target -> error type -> pairs
    rules_proposed: dict[str, list[str]] = field(default_factory=dict)
    demos_proposed: dict[str, int] = field(default_factory=dict)
    skipped_proposals: dict[str, str] = field(default_factory=dict)  # target -> why
    incumbent_batch_score: float | None = None
    candidate_batch_score: float | None = None
    incumbent_val_score: float | None = None
    candidate_val_score: float | None = None
    # "accepted", "rejected on batch", "rejected on validation", "already judged" (the same
    # candidate against the same incumbent: not run again), "no proposal", "out of budget",
    # "out of time"
    verdict: str = ""
    calls: int = 0
    failed_runs: int = 0

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)


@dataclass(slots=True)
class FendrelResults:
    """``best.detailed_results``: what happened, step by step, and what the best program carries.

    Code written for GEPA's results reads the same names here: ``candidates`` (the programs
    judged on the validation subset that the run kept: the student's copy and, when a
    candidate was accepted, the returned program), ``val_aggregate_scores`` (their scores
    there), ``best_idx`` (the returned program's index, the last) and ``best_candidate`` (the
    returned program). ``candidates`` is left out of :meth:`to_dict`.
    """

    baseline_score: float
    baseline_calls: int
    best_score: float
    steps: list[StepRecord]
    rules: dict[str, list[str]]
    instructions: dict[str, str]
    demos: dict[str, int]
    task_calls: int
    reflection_calls: int
    prompt_tokens: int
    completion_tokens: int
    failed_runs: int
    skipped_proposals: int
    stop_reason: str
    val_size: int  # the validation examples best_score stands on
    plan: dict[str, Any]
    seconds: float
    baseline_val_size: int = 0  # those baseline_score stands on (fewer when the subset grew)
    metric_lm_calls: int = 0  # the LM calls the metric made (a judge's), outside max_lm_calls
    candidates: list[Any] = field(default_factory=list, repr=False, compare=False)
    val_aggregate_scores: list[float] = field(default_factory=list)

    @property
    def best_idx(self) -> int:
        return len(self.candidates) - 1

    @property
    def best_candidate(self) -> Any:
        return self.candidates[-1] if self.candidates else None

    @property
    def total_calls(self) -> int:
        return self.task_calls + self.reflection_calls

    @property
    def accepted(self) -> int:
        return sum(1 for s in self.steps if s.verdict == "accepted")

    def to_dict(self) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for f in fields(self):
            value = getattr(self, f.name)
            if f.name == "steps":
                out[f.name] = [s.to_dict() for s in value]
            elif f.name != "candidates":  # programs, not data
                out[f.name] = copy.deepcopy(value)
        out["total_calls"] = self.total_calls
        out["accepted"] = self.accepted
        return out

    def rules_markdown(self) -> str:
        lines = [
            "# Fendrel run",
            "",
            f"- score: {self.baseline_score:.3f} -> {self.best_score:.3f} "
            f"(validation subset of {self.val_size})",
            f"- steps: {len(self.steps)}, accepted: {self.accepted}, stop: {self.stop_reason}",
            f"- calls: {self.task_calls} task, {self.reflection_calls} reflection"
            + (f", {self.metric_lm_calls} by the metric" if self.metric_lm_calls else "")
            + f"; tokens: {self.prompt_tokens} prompt, {self.completion_tokens} completion",
            "",
        ]
        for name, rules in self.rules.items():
            lines.append(f"## {name}")
            lines.append("")
            if rules:
                lines.extend(f"- {rule}" for rule in rules)
            else:
                lines.append("(no rules)")
            lines.append(f"\n{self.demos.get(name, 0)} demos")
            lines.append("")
        lines.append("## Steps")
        lines.append("")
        for s in self.steps:
            val = "" if s.candidate_val_score is None else f", validation {s.candidate_val_score:.3f}"
            batch = "" if s.candidate_batch_score is None else (
                f", batch {s.incumbent_batch_score:.3f} -> {s.candidate_batch_score:.3f}"
            )
            lines.append(f"- step {s.step} [{', '.join(s.targets) or '-'}]: {s.verdict}{batch}{val}, {s.calls} calls")
        return "\n".join(lines) + "\n"

    def write_rules_md(self, path: str | os.PathLike[str]) -> None:
        """Write :meth:`rules_markdown` to ``path``, atomically (a temporary file beside it, then
        ``os.replace``: a symbolic link at ``path`` is replaced, not written through)."""
        from .checkpoint import write_text

        folder, name = os.path.split(os.fspath(path))
        write_text(folder or ".", name, self.rules_markdown())
