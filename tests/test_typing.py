"""The type stubs of both native modules: mypy --strict accepts correct callers and rejects
wrong calls line by line, and stubtest finds the stubs consistent with the runtime objects.

mypy checks the tarvik package this process imports: an installed one through its
site-packages, an in-place build through mypy_path.
"""

import os
import re
import runpy
import site
import subprocess
import sys
from pathlib import Path

import pytest
from hung import HUNG

mypy_api = pytest.importorskip("mypy.api")
from mypy.version import __version__ as mypy_version  # noqa: E402

import tarvik  # noqa: E402

if tuple(int(p) for p in re.findall(r"\d+", mypy_version)[:2]) < (1, 14):
    pytest.skip(f"mypy {mypy_version} lacks follow_untyped_imports (1.14+)", allow_module_level=True)

HERE = Path(__file__).resolve().parent
PACKAGE_ROOT = Path(tarvik.__file__).resolve().parent.parent
INSTALLED = any(PACKAGE_ROOT == Path(p).resolve() for p in [*site.getsitepackages(), site.getusersitepackages()])
MODULES = ["tarvik.optimizers.fendrel.mining", "tarvik.optimizers.core.modwright"]

# DSPy ships no py.typed marker. Rather than ignoring it (which would turn dspy.Module into
# Any and make the program parameters unchecked), mypy reads its sources, which annotate
# the classes well enough; calls into its unannotated functions are allowed.
CONFIG = f"""\
[mypy]
strict = True
untyped_calls_exclude = dspy
{"" if INSTALLED else f"mypy_path = {PACKAGE_ROOT}"}

[mypy-dspy,dspy.*]
follow_untyped_imports = True
implicit_reexport = True
"""

REPORT = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$", re.M)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A directory holding the config, the sample callers and a mypy cache shared by all runs.
    It has no tarvik of its own, so mypy can only find the imported package."""
    path = tmp_path_factory.mktemp("typing")
    (path / "mypy.ini").write_text(CONFIG)
    for name in ("typing_ok.py", "typing_bad.py"):
        (path / name).write_text((HERE / name).read_text())
    return path


def mypy(workdir, monkeypatch, *targets):
    monkeypatch.chdir(workdir)
    return mypy_api.run(
        ["--config-file", "mypy.ini", "--cache-dir", ".mypy_cache", "--no-pretty", "--show-error-codes", *targets]
    )


@pytest.mark.parametrize(
    "targets",
    [
        # Named as modules, the stubs get their own errors reported, which mypy silences
        # for an installed package that is merely imported.
        [arg for name in MODULES for arg in ("-m", name)],
        ["typing_ok.py"],
    ],
    ids=["stubs", "callers"],
)
def test_passes_strict(workdir, monkeypatch, targets):
    stdout, stderr, status = mypy(workdir, monkeypatch, *targets)
    assert status == 0, stdout + stderr
    assert stdout.startswith("Success"), stdout


def test_correct_callers_run():
    runpy.run_path(str(HERE / "typing_ok.py"), run_name="typing_ok")


def test_each_wrong_call_is_reported(workdir, monkeypatch):
    stdout, stderr, status = mypy(workdir, monkeypatch, "typing_bad.py")
    assert status == 1, stdout + stderr
    reported = {}
    for m in REPORT.finditer(stdout):
        assert m["file"] == "typing_bad.py", stdout  # the stubs themselves must be clean
        reported.setdefault(int(m["line"]), set()).add(m["code"])
    expected = {}
    for number, line in enumerate((HERE / "typing_bad.py").read_text().splitlines(), 1):
        if (mark := re.search(r"# E: ([a-z-]+)$", line)) is not None:
            expected[number] = {mark[1]}
    assert expected, "typing_bad.py marks no line"
    assert reported == expected, stdout


def test_stubs_match_the_runtime_modules(workdir):
    env = dict(os.environ)
    if not INSTALLED:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", "mypy.ini", "--concise", *MODULES],
        # Seconds on a quiet machine, minutes on a loaded two-core one: a bound for a hang only.
        cwd=workdir, env=env, capture_output=True, text=True, timeout=HUNG,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
