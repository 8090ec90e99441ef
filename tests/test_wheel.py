"""The package as users get it: a wheel built from this source tree and installed into a
fresh virtual environment imports both native modules from there, with their type stubs;
the sdist carries the sources and no build products.

Each of the two builds compiles the extensions (about 10 s each).
"""

import importlib.metadata
import json
import os
import site
import subprocess
import sys
import sysconfig
import shutil
import tarfile
import tempfile
import tomllib
import zipfile
from pathlib import Path

import pytest
from hung import HUNG

ROOT = Path(__file__).resolve().parents[1]
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
TYPED = [
    "tarvik/py.typed",
    "tarvik/optimizers/fendrel/mining.pyi",
    "tarvik/optimizers/core/modwright.pyi",
]


def run(*args, **kwargs):
    # Run from a folder of our own: a `build/` folder in the working tree would otherwise
    # shadow the `build` package for `python -m build`.
    kwargs.setdefault("cwd", tempfile.gettempdir())
    proc = subprocess.run(args, capture_output=True, text=True, timeout=HUNG, **kwargs)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    return proc.stdout


def require_build():
    """Skip unless the `build` package is installed (its metadata, not a `build/` folder that
    happens to be importable from the working directory)."""
    try:
        importlib.metadata.version("build")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the build package is not installed")


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    run(sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", str(out), str(ROOT))
    (built,) = out.glob("tarvik-*.whl")
    return built


def test_wheel_contents(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    for name in TYPED + ["tarvik/optimizers/core/types.py"]:
        assert name in names
    natives = sorted(n for n in names if n.endswith(".so"))
    suffix = sysconfig.get_config_var("EXT_SUFFIX")  # this interpreter's, e.g. .cpython-312-x86_64-linux-gnu.so
    assert natives == [
        "tarvik/optimizers/core/modwright" + suffix,
        "tarvik/optimizers/fendrel/mining" + suffix,
    ]
    assert not [n for n in names if n.endswith((".cpp", ".h", ".o"))]


def test_installed_wheel_imports_from_its_venv(wheel, tmp_path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--without-pip", str(venv))
    python = venv / "bin" / "python"
    run(sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet", "--no-deps", "--no-index", str(wheel))
    # DSPy and the other dependencies come from this environment, after the venv's own
    # site-packages: a tarvik installed here too stays hidden behind the wheel's.
    purelib = Path(run(str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))").strip())
    (purelib / "_outer_env.pth").write_text("\n".join(site.getsitepackages()) + "\n")

    script = """
import json, dspy, tarvik
from tarvik.optimizers.core import modwright
from tarvik.optimizers.fendrel import mining
from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score
pairs = mining.mine_tiered_pairs({"q": 1}, [Attempt(Score(0.0), "a"), Attempt(Score(1.0), "b")], ExampleFormatter())
program = modwright.inject_instructions(dspy.Predict("question -> answer"), "Be brief.")
print(json.dumps({"files": [tarvik.__file__, mining.__file__, modwright.__file__], "version": tarvik.__version__,
                  "pairs": len(pairs), "text": modwright.extract_instructions(program)}))
"""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    out = json.loads(run(str(python), "-c", script, cwd=tmp_path, env=env).splitlines()[-1])
    for file in out["files"]:
        assert Path(file).resolve().is_relative_to(venv.resolve()), out
    assert (out["pairs"], out["text"], out["version"]) == (1, "Be brief.", VERSION)
    for name in TYPED:
        assert (purelib / name).is_file()


def test_sdist_has_sources_and_builds(tmp_path):
    require_build()
    # Builds the sdist, then a wheel from the unpacked sdist alone.
    run(sys.executable, "-m", "build", "--outdir", str(tmp_path), str(ROOT))
    (sdist,) = tmp_path.glob("tarvik-*.tar.gz")
    assert len(list(tmp_path.glob("tarvik-*.whl"))) == 1
    with tarfile.open(sdist) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    needed = ["src/" + n for n in TYPED] + [
        "pyproject.toml",
        "CMakeLists.txt",
        "native/function.cpp",
        "native/module.cpp",
        "src/tarvik/optimizers/fendrel/mining.cpp",
        "src/tarvik/optimizers/core/modwright.cpp",
        "src/tarvik/optimizers/core/types.py",
    ]
    assert not [n for n in needed if n not in names]
    assert not [n for n in names if n.endswith((".so", ".o", ".pyc")) or n.startswith("build")]


def test_version_without_installed_metadata(tmp_path):
    # The source tree on the path and no site-packages (-S), as with an in-place build: the
    # version comes from pyproject.toml; a copy of the package without one says so.
    script = "import tarvik; print(tarvik.__version__)"
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src")}
    assert run(sys.executable, "-S", "-c", script, env=env).strip() == VERSION
    shutil.copytree(ROOT / "src" / "tarvik", tmp_path / "lib" / "tarvik", ignore=shutil.ignore_patterns("*.so"))
    env["PYTHONPATH"] = str(tmp_path / "lib")
    assert run(sys.executable, "-S", "-c", script, env=env).strip() == "0+unknown"


def test_sdist_holds_the_tracked_sources_only(tmp_path):
    require_build()
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    tracked = run("git", "-C", str(ROOT), "ls-files", "-z").split("\0")
    tree = tmp_path / "tree"
    for name in filter(None, tracked):
        if (ROOT / name).is_file():
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, tree / name)
    # What a working tree also holds: notes, scratch files, build products.
    strays = ["NOTES.md", "src/tarvik/notes.txt", "tests/scratch.txt", "benchmarks/out.json",
              "src/tarvik/optimizers/fendrel/mining" + sysconfig.get_config_var("EXT_SUFFIX"), "build/x.py"]
    for name in strays:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("stray\n")
    run(sys.executable, "-m", "build", "--sdist", "--outdir", str(tmp_path / "dist"), str(tree))
    (sdist,) = (tmp_path / "dist").glob("tarvik-*.tar.gz")
    with tarfile.open(sdist) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n and not tar.getmember(n).isdir()}
    # Everything tracked but the dot files (CI, editor and git settings; the C++ formatter's
    # settings are kept), and nothing else.
    kept = {n for n in tracked if n and (not n.startswith(".") or n == ".clang-format") and (ROOT / n).is_file()}
    assert names - {"PKG-INFO"} == kept
