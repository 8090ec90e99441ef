"""A run's state in ``log_dir``, written atomically after every step, and read back to resume.

The state is pickled (it holds the incumbent's attempts, whose inputs may be any Python
objects): load a ``log_dir`` only from a source you trust, as with any pickle. A state
records the fingerprint of the run that wrote it (the settings that change the result, the
data and the student's predictors; not the budgets, so a run can be resumed with more), and
a run with another fingerprint refuses it.
"""

from __future__ import annotations

import hashlib
import os
import pickle
import tempfile
from pathlib import Path
from typing import Any

__all__ = ["STATE_FILE", "fingerprint", "load_state", "save_state"]

STATE_FILE = "fendrel-state.pkl"
VERSION = 1


def fingerprint(parts: Any) -> str:
    """A stable digest of ``parts`` (built from reprs of plain data)."""
    return hashlib.sha256(repr(parts).encode("utf-8", "backslashreplace")).hexdigest()


def save_state(log_dir: str | os.PathLike[str], state: Any, print_: str) -> None:
    """Write the state atomically: a temporary file in the same folder, then ``os.replace``."""
    folder = Path(log_dir)
    folder.mkdir(parents=True, exist_ok=True)
    payload = pickle.dumps({"version": VERSION, "fingerprint": print_, "state": state})
    fd, tmp = tempfile.mkstemp(prefix=".fendrel-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(payload)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, folder / STATE_FILE)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def load_state(log_dir: str | os.PathLike[str], print_: str) -> Any | None:
    """The saved state, or None when ``log_dir`` holds none; ValueError when it is another run's."""
    path = Path(log_dir) / STATE_FILE
    if not path.exists():
        return None
    with open(path, "rb") as f:
        saved = pickle.load(f)  # noqa: S301 - the user's own log_dir
    if not isinstance(saved, dict) or saved.get("version") != VERSION:
        raise ValueError(f"{path} was written by another version of Fendrel; use a new log_dir")
    if saved.get("fingerprint") != print_:
        raise ValueError(
            f"{path} belongs to a run with other settings, data or program; "
            f"use a new log_dir, or the settings and data of that run to resume it"
        )
    return saved["state"]
