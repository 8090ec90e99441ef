"""A run's state in ``log_dir`` as JSON, written atomically after every step, and read back to resume.

The folder also holds ``fendrel-calls.json`` (the calls spent, saved as each call starts:
see ``CallsFile``), ``fendrel.lock`` (held while a run uses the folder: see
``lock_log_dir``) and ``rules.md``. Every file but the calls count is written to a temporary
file in the folder and renamed into place; only regular files are read, never through a
symbolic link.

The file, ``fendrel-state.json``, is indented JSON: a format version, the fingerprint of
the run that wrote it (the settings that change the result, the data and the student's
predictors; not the budgets, so a run can be resumed with more) and the state as plain
data. Reading it parses JSON and checks every field's type: nothing in it is executed or
imported, and a file that is not JSON, has another version or fingerprint, or lacks a
field is refused with a ValueError naming it, before any LM call. A ``fendrel-state.pkl``
left by an earlier release is never opened (a pickle can run code); a warning says so.

What round-trips exactly: every int, float (an infinite score is written as Python's json
writes it, ``Infinity``), string, bool and None; so the rules, scores, feedback, error
types, counters, batches, cursor and step records, and the text of every predictor call
(its inputs, outputs and reasoning as the evidence shows them: the loop reads these); lists,
and dicts with string keys. Demos come back as ``dspy.Example`` with the same field names
and input keys, their values as below.

What comes back as its JSON form, the form DSPy itself saves a program's demos in
(``Predict.dump_state``: a pydantic model as ``model_dump(mode="json")``, an Example as its
dict) and shows the LM (any other value as pydantic's JSON form of it, its ``str()`` where
there is none): a pydantic model (``dspy.History``, ``dspy.ToolCalls``, ``dspy.Image``, a
user's model) as a dict, a ReAct agent's tools as their descriptions, a nested
``dspy.Example`` as a dict, a tuple as a list, a non-string dict key as its ``str()``, a
datetime, enum, UUID or any other object as pydantic's JSON form or its string. These are
the raw values of predictor calls and demos: the evidence is their text, taken when the
call ended; a demo renders the same in a prompt either way (seen with DSPy's chat and JSON
adapters on a ReAct agent's history, tools and tool calls), except a tuple given to a field
typed ``str``, which the adapters show as JSON and, once a list, as a numbered list; and demos
are compared by their JSON form, so a resumed run decides as the uninterrupted one would.
"""

from __future__ import annotations

import hashlib
import json
import logging
import math
import os
import re
import stat
import sys
import tempfile
import threading
from collections.abc import Callable, Iterator
import contextlib
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field, fields
from pathlib import Path
from typing import Any, TypeVar

import dspy

from tarvik.optimizers.core.types import Score

from .jsonform import to_json
from .records import StepRecord
from .rollouts import Call, Run

__all__ = [
    "CALLS_FILE", "CallsFile", "LOCK_FILE", "OLD_STATE_FILE", "STATE_FILE", "State", "fingerprint", "load_state", "lock_log_dir",
    "load_calls", "prepare_log_dir", "save_state", "to_json", "write_text",
]

logger = logging.getLogger("tarvik.optimizers")

STATE_FILE = "fendrel-state.json"
CALLS_FILE = "fendrel-calls.json"  # the calls made so far, saved as they are made
OLD_STATE_FILE = "fendrel-state.pkl"  # written by earlier releases; never read
LOCK_FILE = "fendrel.lock"
VERSION = 2
# Every integer of a state is a count, an index or an id: none is negative, none this large.
INT_LIMIT = 2**63
TMP_PREFIX, TMP_SUFFIX = ".fendrel-", ".tmp"

T = TypeVar("T")


@dataclass(slots=True)
class State:
    """Everything a run needs to continue: written to log_dir after every step."""

    baseline: float
    best_val: float
    step: int = 0
    rules: dict[str, list[str]] = field(default_factory=dict)
    demos: dict[str, list[Any]] = field(default_factory=dict)
    incumbent_runs: dict[int, list[Run]] = field(default_factory=dict)
    unfixed: dict[int, int] = field(default_factory=dict)
    cursor: int = 0
    batch: list[int] = field(default_factory=list)
    records: list[StepRecord] = field(default_factory=list)
    counter: dict[str, int] = field(default_factory=dict)
    failed_runs: int = 0
    skipped: int = 0
    calls_per_run: float = 1.0
    baseline_calls: int = 0
    val_size: int = 0
    val_grown: list[int] = field(default_factory=list)  # validation examples added after the seeded start
    feedback: bool = False  # the metric's feedback explains the baseline's failures
    noisy: bool = False  # the metric judged one of the baseline's outputs two ways
    finished: str = ""  # why the run ended for good, when it did ("no new evidence")
    reflected: dict[str, str] = field(default_factory=dict)  # predictor -> digest of its last reflection's input
    judged: list[str] = field(default_factory=list)  # digests of (candidate, incumbent) pairs gated
    refused: dict[str, list[str]] = field(default_factory=dict)  # predictor -> rules (rule_key) a lost half held


def fingerprint(parts: Any) -> str:
    """A stable digest of ``parts`` (built from reprs of plain data)."""
    return hashlib.sha256(repr(parts).encode("utf-8", "backslashreplace")).hexdigest()


# ---------------------------------------------------------------- values


def _demo(demo: Any) -> dict[str, Any]:
    keys = getattr(demo, "_input_keys", None)
    return {"fields": to_json(demo), "input_keys": None if keys is None else sorted(keys)}


def _run(run: Run) -> dict[str, Any]:
    return {
        "example": run.example,
        "rollout": run.rollout,
        "score": {"value": run.score.value, "error_type": run.score.error_type, "feedback": run.score.feedback},
        "calls": [
            {
                "predictor": c.predictor,
                "inputs": to_json(c.inputs),
                "inputs_text": c.inputs_text,
                "outputs": to_json(c.outputs),
                "outputs_text": c.outputs_text,
                "reasoning": c.reasoning,
            }
            for c in run.calls
        ],
        "lm_calls": run.lm_calls,
        "failed": run.failed,
        "metric_failed": run.metric_failed,
    }


def _encode(state: State) -> dict[str, Any]:
    return {
        "baseline": state.baseline,
        "best_val": state.best_val,
        "step": state.step,
        "rules": state.rules,
        "demos": {n: [_demo(d) for d in ds] for n, ds in state.demos.items()},
        "incumbent_runs": {str(i): [_run(r) for r in rs] for i, rs in state.incumbent_runs.items()},
        "unfixed": {str(i): n for i, n in state.unfixed.items()},
        "cursor": state.cursor,
        "batch": state.batch,
        "records": [r.to_dict() for r in state.records],
        "counter": state.counter,
        "failed_runs": state.failed_runs,
        "skipped": state.skipped,
        "calls_per_run": state.calls_per_run,
        "baseline_calls": state.baseline_calls,
        "val_size": state.val_size,
        "val_grown": state.val_grown,
        "feedback": state.feedback,
        "noisy": state.noisy,
        "finished": state.finished,
        "reflected": state.reflected,
        "judged": state.judged,
        "refused": state.refused,
    }


# ---------------------------------------------------------------- reading


class _Malformed(Exception):
    def __init__(self, where: str, what: str) -> None:
        super().__init__(f"{where}: {what}")


Read = Callable[[Any, str], T]


def _kind(value: Any) -> str:
    return "null" if value is None else type(value).__name__


def _int(value: Any, where: str) -> int:
    if type(value) is not int:
        raise _Malformed(where, f"expected an integer, found {_kind(value)}")
    if not 0 <= value < INT_LIMIT:
        raise _Malformed(where, f"expected an integer from 0 to 2**63 - 1, found {_short(value)}")
    return value


def _short(value: Any) -> str:
    text = repr(value) if not isinstance(value, int) or abs(value) < 10**30 else f"a {len(str(abs(value)))}-digit number"
    return text if len(text) <= 60 else text[:57] + "..."


def _num(value: Any, where: str) -> float:
    if type(value) not in (int, float):
        raise _Malformed(where, f"expected a number, found {_kind(value)}")
    try:
        return float(value)
    except OverflowError:
        raise _Malformed(where, f"expected a number, found {_short(value)}") from None


def _score(value: Any, where: str) -> float:
    out = _num(value, where)
    if not 0.0 <= out <= 1.0:
        raise _Malformed(where, f"expected a score from 0 to 1, found {_short(value)}")
    return out


def _str(value: Any, where: str) -> str:
    if type(value) is not str:
        raise _Malformed(where, f"expected a string, found {_kind(value)}")
    return value


def _bool(value: Any, where: str) -> bool:
    if type(value) is not bool:
        raise _Malformed(where, f"expected true or false, found {_kind(value)}")
    return value


def _any(value: Any, where: str) -> Any:
    return value


def _opt(read: Read[T]) -> Read[T | None]:
    return lambda value, where: None if value is None else read(value, where)


def _list(read: Read[T]) -> Read[list[T]]:
    def go(value: Any, where: str) -> list[T]:
        if type(value) is not list:
            raise _Malformed(where, f"expected a list, found {_kind(value)}")
        return [read(v, f"{where}[{k}]") for k, v in enumerate(value)]

    return go


def _object(value: Any, where: str) -> dict[str, Any]:
    if type(value) is not dict:
        raise _Malformed(where, f"expected an object, found {_kind(value)}")
    return value


def _map(read: Read[T]) -> Read[dict[str, T]]:
    return lambda value, where: {k: read(v, f"{where}.{k}") for k, v in _object(value, where).items()}


def _index_map(read: Read[T]) -> Read[dict[int, T]]:
    def go(value: Any, where: str) -> dict[int, T]:
        out: dict[int, T] = {}
        for k, v in _object(value, where).items():
            if not (k.isascii() and k.isdigit()) or len(k) > 19:
                raise _Malformed(where, f"expected example numbers as keys, found {_short(k)}")
            out[int(k)] = read(v, f"{where}.{k}")
        return out

    return go


def _field(obj: dict[str, Any], key: str, where: str, read: Read[T]) -> T:
    if key not in obj:
        raise _Malformed(where, f"{key!r} is missing")
    return read(obj[key], f"{where}.{key}")


def _read_demo(value: Any, where: str) -> Any:
    obj = _object(value, where)
    demo = dspy.Example()
    for k, v in _field(obj, "fields", where, _object).items():
        demo[k] = v
    keys = _field(obj, "input_keys", where, _opt(_list(_str)))
    return demo if keys is None else demo.with_inputs(*keys)


def _read_call(value: Any, where: str) -> Call:
    obj = _object(value, where)
    return Call(
        predictor=_field(obj, "predictor", where, _str),
        inputs=_field(obj, "inputs", where, _object),
        inputs_text=_field(obj, "inputs_text", where, _str),
        outputs=_field(obj, "outputs", where, _object),
        outputs_text=_field(obj, "outputs_text", where, _str),
        reasoning=_field(obj, "reasoning", where, _str),
    )


def _read_run(value: Any, where: str) -> Run:
    obj = _object(value, where)
    score = _field(obj, "score", where, _object)
    here = f"{where}.score"
    return Run(
        example=_field(obj, "example", where, _int),
        rollout=_field(obj, "rollout", where, _opt(_int)),
        score=Score(_field(score, "value", here, _score), _field(score, "error_type", here, _str), _field(score, "feedback", here, _str)),
        calls=_field(obj, "calls", where, _list(_read_call)),
        lm_calls=_field(obj, "lm_calls", where, _int),
        failed=_field(obj, "failed", where, _bool),
        metric_failed=_field(obj, "metric_failed", where, _bool),
    )


_RECORD_FIELDS: dict[str, Read[Any]] = {
    "step": _int,
    "targets": _list(_str),
    "batch": _list(_int),
    "pairs": _map(_map(_int)),
    "rules_proposed": _map(_list(_str)),
    "demos_proposed": _map(_int),
    "skipped_proposals": _map(_str),
    "incumbent_batch_score": _opt(_score),
    "candidate_batch_score": _opt(_score),
    "incumbent_val_score": _opt(_score),
    "candidate_val_score": _opt(_score),
    "verdict": _str,
    "calls": _int,
    "failed_runs": _int,
}
assert set(_RECORD_FIELDS) == {f.name for f in fields(StepRecord)}


def _read_record(value: Any, where: str) -> StepRecord:
    obj = _object(value, where)
    return StepRecord(**{k: _field(obj, k, where, read) for k, read in _RECORD_FIELDS.items()})


_STATE_FIELDS: dict[str, Read[Any]] = {
    "baseline": _score,
    "best_val": _score,
    "step": _int,
    "rules": _map(_list(_str)),
    "demos": _map(_list(_read_demo)),
    "incumbent_runs": _index_map(_list(_read_run)),
    "unfixed": _index_map(_int),
    "cursor": _int,
    "batch": _list(_int),
    "records": _list(_read_record),
    "counter": _map(_int),
    "failed_runs": _int,
    "skipped": _int,
    "calls_per_run": _num,
    "baseline_calls": _int,
    "val_size": _int,
    "feedback": _bool,
    "noisy": _bool,
    "finished": _str,
    "reflected": _map(_str),
    "judged": _list(_str),
    "refused": _map(_list(_str)),
    "val_grown": _list(_int),
}
assert set(_STATE_FIELDS) == {f.name for f in fields(State)}


COUNTER_KEYS = ("task", "reflection", "prompt_tokens", "completion_tokens")


def _decode(value: Any, n_train: int | None, n_val: int | None) -> State:
    obj = _object(value, "state")
    if "judged" not in obj:  # a state of a release that kept no such record
        obj = {**obj, "judged": []}
    if "noisy" not in obj:  # nor this one: its metric is taken to judge alike twice
        obj = {**obj, "noisy": False}
    if "refused" not in obj:  # nor this one: no rule was refused for a lost half
        obj = {**obj, "refused": {}}
    state = State(**{k: _field(obj, k, "state", read) for k, read in _STATE_FIELDS.items()})
    _check_ranges(state, n_train, n_val)
    return state


def _check_ranges(state: State, n_train: int | None, n_val: int | None) -> None:
    """What the field types do not say: example numbers name examples of the trainset, the
    validation subset fits the validation set, the counter has its four counts."""

    def example(i: int, where: str) -> None:
        if n_train is not None and i >= n_train:
            raise _Malformed(where, f"{_short(i)} is not an example of the trainset of {n_train}")

    for k, i in enumerate(state.batch):
        example(i, f"state.batch[{k}]")
    for i, runs in state.incumbent_runs.items():
        example(i, f"state.incumbent_runs.{i}")
        for k, run in enumerate(runs):
            if run.example != i:
                raise _Malformed(f"state.incumbent_runs.{i}[{k}].example", f"expected {i}, found {_short(run.example)}")
    for i in state.unfixed:
        example(i, f"state.unfixed.{i}")
    for k, record in enumerate(state.records):
        for j, i in enumerate(record.batch):
            example(i, f"state.records[{k}].batch[{j}]")
    for k, i in enumerate(state.val_grown):
        if n_val is not None and i >= n_val:
            raise _Malformed(f"state.val_grown[{k}]", f"{_short(i)} is not an example of the validation set of {n_val}")
    if n_val is not None and state.val_size > n_val:
        raise _Malformed("state.val_size", f"{_short(state.val_size)} is more than the validation set's {n_val} examples")
    if not (math.isfinite(state.calls_per_run) and state.calls_per_run >= 1.0):
        raise _Malformed("state.calls_per_run", f"expected a number of at least 1, found {_short(state.calls_per_run)}")
    missing = [k for k in COUNTER_KEYS if k not in state.counter]
    if len(missing) == len(COUNTER_KEYS) and not state.counter:  # a state saved before any count
        state.counter = dict.fromkeys(COUNTER_KEYS, 0)
    elif missing:
        raise _Malformed("state.counter", f"{missing[0]!r} is missing")


# ---------------------------------------------------------------- the file


def prepare_log_dir(log_dir: str | os.PathLike[str]) -> Path:
    """The folder, made if need be, once it is known that files can be written in it (a
    ValueError naming it and the cause, before any LM call, when not)."""
    folder = Path(log_dir)
    try:
        if folder.is_symlink() and not folder.exists():
            raise ValueError(f"log_dir {str(folder)!r} is a symbolic link to nothing ({os.readlink(folder)!r})")
        folder.mkdir(parents=True, exist_ok=True)
        if not folder.is_dir():
            raise ValueError(f"log_dir {str(folder)!r} is not a folder")
        fd, probe = tempfile.mkstemp(prefix=TMP_PREFIX, suffix=TMP_SUFFIX, dir=folder)
        os.close(fd)
        with contextlib.suppress(FileNotFoundError):  # a save of a run holding the folder removed it
            os.unlink(probe)
    except OSError as exc:
        raise ValueError(f"log_dir {str(folder)!r} cannot be written: {exc}") from exc
    return folder


@contextmanager
def lock_log_dir(folder: Path) -> Iterator[None]:
    """Hold ``fendrel.lock`` in ``folder`` for the run: a second run on the same log_dir, in this
    process or another, is refused with a ValueError. The lock is the operating system's on the
    open file, so a run that was killed holds none; the file itself stays."""
    path = folder / LOCK_FILE
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o644)
    except OSError as exc:
        raise ValueError(f"{path} cannot be opened as the run's lock file: {exc}") from exc
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path} is not a regular file: it cannot be the run's lock file")
        try:
            _lock(fd)
        except OSError:
            raise ValueError(
                f"log_dir {str(folder)!r} is in use by another Fendrel run (it holds {LOCK_FILE}); "
                f"wait for that run to end or give this one another log_dir"
            ) from None
        try:
            yield
        finally:
            _unlock(fd)
    finally:
        os.close(fd)


if sys.platform == "win32":  # pragma: no cover - exercised on Windows only
    import msvcrt

    def _lock(fd: int) -> None:
        msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)

    def _unlock(fd: int) -> None:
        os.lseek(fd, 0, os.SEEK_SET)
        msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)

else:
    import fcntl

    def _lock(fd: int) -> None:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def _unlock(fd: int) -> None:
        fcntl.flock(fd, fcntl.LOCK_UN)


_SURROGATE = re.compile("[\ud800-\udfff]")


def _json_text(value: Any) -> str:
    """Indented JSON, non-ASCII text as it is except lone surrogates (an LM's answer may hold
    one, which a JSON escape decodes to): those are written as JSON escapes, so the file is
    UTF-8 and reads back to the same string."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    return _SURROGATE.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


def _remove_stale(folder: Path) -> None:
    """Temporary files of saves that were killed before their rename (the run holds the lock,
    so no other save is under way)."""
    for path in folder.glob(f"{TMP_PREFIX}*{TMP_SUFFIX}"):
        try:
            if stat.S_ISREG(path.lstat().st_mode):
                path.unlink()
        except OSError:
            pass


def write_text(folder: str | os.PathLike[str], name: str, text: str) -> None:
    """Write ``folder/name`` atomically: a temporary file in the folder, then ``os.replace``,
    which replaces a symbolic link planted at that name instead of writing through it."""
    _write(Path(folder), name, text.encode("utf-8", "backslashreplace"))


# One writer of temporary files at a time in this process: a save of the state removes the
# stale ones.
_WRITING = threading.Lock()


def _write(folder: Path, name: str, payload: bytes) -> None:
    with _WRITING:
        fd, tmp = tempfile.mkstemp(prefix=TMP_PREFIX, suffix=TMP_SUFFIX, dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(payload)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, folder / name)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise


class CallsFile:
    """Saves the calls spent (``CallCounter.spent``) to ``fendrel-calls.json`` whenever they
    change, before each LM call is made: a run killed in the middle of a step has counted
    every call it made, and a resumed run counts them against max_lm_calls.

    Saved as each call starts, so it is cheap: one write of a record of fixed length in place
    (JSON padded with spaces), which a process that is killed cannot leave half done, and no
    sync to disk (what the system has been given outlives the process)."""

    WIDTH = 512

    def __init__(self, log_dir: str | os.PathLike[str], print_: str) -> None:
        path = Path(log_dir) / CALLS_FILE
        self.print_ = print_
        self._last: dict[str, int] | None = None
        self._lock = threading.Lock()
        try:
            self._fd: int | None = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o644)
        except OSError as exc:
            raise ValueError(f"{path} cannot be opened to count the calls: {exc}") from exc
        if not stat.S_ISREG(os.fstat(self._fd).st_mode):
            self.close()
            raise ValueError(f"{path} is not a regular file: it cannot count the calls")
        os.ftruncate(self._fd, self.WIDTH)

    def save(self, counter: Any) -> None:
        with self._lock:  # the counts read under the lock: a later save never writes fewer
            spent = counter.spent()
            if spent == self._last or self._fd is None:
                return
            payload = json.dumps({"version": VERSION, "fingerprint": self.print_, "calls": spent}).encode("utf-8")
            os.lseek(self._fd, 0, os.SEEK_SET)
            os.write(self._fd, payload.ljust(self.WIDTH - 1) + b"\n")
            self._last = spent

    def close(self) -> None:
        with self._lock:
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None


def load_calls(log_dir: str | os.PathLike[str], print_: str) -> dict[str, int] | None:
    """The calls a run with this fingerprint spent, as saved while they were made; None when
    ``log_dir`` holds no such record (or one of another run's, which the next save replaces)."""
    path = Path(log_dir) / CALLS_FILE
    data = _read_regular(path)
    if data is None or not data.strip(b"\0 \n"):  # none, or made and killed before its first count
        return None
    try:
        saved = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        raise ValueError(f"{path} is not Fendrel's count of calls (not valid JSON: {exc}); delete it or use a new log_dir") from None
    if not isinstance(saved, dict) or saved.get("version") != VERSION or saved.get("fingerprint") != print_:
        return None
    try:
        calls = _field(saved, "calls", "calls", _map(_int))
        return {k: _field(calls, k, "calls", _int) for k in COUNTER_KEYS}
    except _Malformed as exc:
        raise ValueError(f"{path} is not Fendrel's count of calls ({exc}); delete it or use a new log_dir") from None


def save_state(log_dir: str | os.PathLike[str], state: State, print_: str) -> None:
    """Write the state atomically: a temporary file in the same folder, then ``os.replace``."""
    folder = Path(log_dir)
    folder.mkdir(parents=True, exist_ok=True)
    _remove_stale(folder)
    saved = {"version": VERSION, "fingerprint": print_, "state": _encode(state)}
    _write(folder, STATE_FILE, (_json_text(saved) + "\n").encode("utf-8"))


def _read_regular(path: Path) -> bytes | None:
    """The bytes of ``path``; None when there is no such file. Only a regular file is opened,
    never through a symbolic link, and a named pipe never blocks the read."""
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        if path.is_symlink():
            raise ValueError(f"{path} is a symbolic link, not a Fendrel state; delete it or use a new log_dir") from None
        return None
    except OSError as exc:
        kind = "a symbolic link" if path.is_symlink() else f"unreadable ({exc})"
        raise ValueError(f"{path} is {kind}, not a Fendrel state; delete it or use a new log_dir") from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ValueError(f"{path} is not a regular file, not a Fendrel state; delete it or use a new log_dir")
        return f.read()


def load_state(
    log_dir: str | os.PathLike[str], print_: str, *, n_train: int | None = None, n_val: int | None = None
) -> State | None:
    """The saved state, or None when ``log_dir`` holds none; ValueError when the file is not a
    state this run can resume (not a regular file, not JSON, another version, another run's,
    malformed, or naming examples beyond ``n_train`` / ``n_val``)."""
    folder = Path(log_dir)
    old = folder / OLD_STATE_FILE
    if old.exists():
        logger.warning(
            "%s is a pickled state from an earlier Fendrel release and is not read (a pickle can run "
            "code); the run's state is now %s", old, STATE_FILE,
        )
    path = folder / STATE_FILE
    data = _read_regular(path)
    if data is None:
        return None
    try:
        saved = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        raise ValueError(f"{path} is not a Fendrel state (not valid JSON: {exc}); delete it or use a new log_dir") from None
    if not isinstance(saved, dict) or saved.get("version") != VERSION:
        raise ValueError(f"{path} was not written by this version of Fendrel; use a new log_dir")
    if saved.get("fingerprint") != print_:
        raise ValueError(
            f"{path} belongs to a run with other settings, data or program; "
            f"use a new log_dir, or the settings and data of that run to resume it"
        )
    try:
        return _decode(saved.get("state"), n_train, n_val)
    except _Malformed as exc:
        raise ValueError(f"{path} is not a Fendrel state ({exc}); delete it or use a new log_dir") from None
