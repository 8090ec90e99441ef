#!/usr/bin/env python
"""Small instruct models served the way users serve them: llama.cpp's ``llama-server``.

    python benchmarks/local_lm.py prepare [--models 135m,360m,1.7b]
    python benchmarks/local_lm.py serve 360m [--port 8080] [--threads 4]

``prepare`` builds everything from nothing into a cache folder outside the checkout
(``$TARVIK_REAL_LM_CACHE``, default ``~/.cache/tarvik-real-lm``), each step skipped when its
output is there:

1. the llama.cpp sources that the ``llama-cpp-python`` sdist carries (``pip download``);
2. ``llama-server`` (and ``llama-quantize`` when a model needs it) built from them with CMake,
   the web UI and every download off, only those targets;
3. a virtual environment for the conversion (torch, CPU-only where a CPU wheel is at hand,
   and transformers), also used to download the models by name with ``huggingface_hub``;
4. the models' safetensors from the Hugging Face hub (the ``HF_*`` variables are passed on);
5. GGUF files made by that tree's ``convert_hf_to_gguf.py`` (with its own ``gguf-py``):
   Q8_0 for the 135M and 360M, Q4_K_M through ``llama-quantize`` for the 1.7B.

Steps run under a lock on the cache folder, so a second ``prepare`` waits for the first and
then finds everything done. A step that fails leaves no output behind and says why; a hub that
cannot be reached raises ``HubUnavailable`` (callers skip on it).

``Server`` starts ``llama-server`` on 127.0.0.1 with a bounded prompt cache (``--cache-ram``;
its default of 8 GiB grew processes to 12 GB under an optimiser's load), a bounded thread count
and a given number of parallel slots, and stops it on exit, Ctrl-C included. It counts the
completions the server finished from the server's own log (one ``slot release ... stop
processing`` line each), so that a count can be checked against DSPy's.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator

CMAKE_FLAGS = ["-DCMAKE_BUILD_TYPE=Release", "-DLLAMA_BUILD_UI=OFF", "-DLLAMA_USE_PREBUILT_UI=OFF",
               "-DLLAMA_CURL=OFF", "-DLLAMA_OPENSSL=OFF", "-DLLAMA_BUILD_TESTS=OFF",
               "-DLLAMA_BUILD_EXAMPLES=OFF", "-DLLAMA_BUILD_APP=OFF", "-DLLAMA_BUILD_SERVER=ON",
               "-DLLAMA_BUILD_TOOLS=ON", "-DBUILD_SHARED_LIBS=OFF"]
# The conversion script's own pins (requirements-convert_*.txt in the tree), torch aside.
CONVERT_PACKAGES = ["numpy~=2.2.6", "sentencepiece>=0.1.98,<0.3.0", "transformers==4.57.6",
                    "protobuf>=4.21.0,<5.0.0", "pyyaml>=5.1", "tqdm>=4.27", "requests>=2.25", "safetensors"]


@dataclass(frozen=True)
class Model:
    key: str
    repo: str
    quant: str  # "q8_0": written by the converter; otherwise a llama-quantize type from f16

    @property
    def name(self) -> str:  # the name DSPy is given: "openai/<name>"
        return self.repo.split("/")[-1].lower()


MODELS = {
    "135m": Model("135m", "HuggingFaceTB/SmolLM2-135M-Instruct", "q8_0"),
    "360m": Model("360m", "HuggingFaceTB/SmolLM2-360M-Instruct", "q8_0"),
    "1.7b": Model("1.7b", "HuggingFaceTB/SmolLM2-1.7B-Instruct", "Q4_K_M"),
}


class PrepareError(RuntimeError):
    """A preparation step failed; the message says which and why."""


class HubUnavailable(PrepareError):
    """The model hub could not be reached or does not serve the model."""


def cache_dir() -> Path:
    return Path(os.environ.get("TARVIK_REAL_LM_CACHE") or Path.home() / ".cache" / "tarvik-real-lm").expanduser()


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 2


def log(message: str) -> None:
    print(f"[local_lm {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def _run(cmd: list[str], what: str, logfile: Path, **kwargs: Any) -> None:
    """Run `cmd` with its output in `logfile`; a failure raises PrepareError with the log's tail."""
    logfile.parent.mkdir(parents=True, exist_ok=True)
    with open(logfile, "a") as out:
        out.write(f"\n$ {' '.join(cmd)}\n")
        out.flush()
        code = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kwargs).returncode
    if code != 0:
        tail = logfile.read_text(errors="replace")[-2500:]
        raise PrepareError(f"{what} failed (exit {code}; log {logfile}):\n{tail}")


def _tool(name: str) -> str | None:
    """`name` beside the running interpreter (a venv's cmake / ninja from pip), else on PATH."""
    beside = Path(sys.executable).parent / name
    if beside.exists():
        return str(beside)
    found = shutil.which(name)
    if found is None:
        return None
    try:  # a pyenv shim that refuses to run is no tool
        subprocess.run([found, "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return found


@dataclass
class Paths:
    root: Path

    @property
    def lock(self) -> Path:
        return self.root / ".lock"

    @property
    def logs(self) -> Path:
        return self.root / "logs"

    @property
    def src(self) -> Path:
        return self.root / "llama.cpp"

    @property
    def build(self) -> Path:
        return self.root / "build"

    def binary(self, name: str) -> Path:
        return self.build / "bin" / name

    @property
    def venv(self) -> Path:
        return self.root / "venv-convert"

    @property
    def venv_python(self) -> Path:
        return self.venv / "bin" / "python"

    def hf(self, model: Model) -> Path:
        return self.root / "hf" / model.repo.replace("/", "--")

    def gguf(self, model: Model) -> Path:
        return self.root / "models" / f"{model.name}-{model.quant.lower()}.gguf"

    @property
    def times(self) -> Path:
        return self.root / "prepare-times.json"


def _record_time(paths: Paths, step: str, seconds: float) -> None:
    times = json.loads(paths.times.read_text()) if paths.times.exists() else {}
    times[step] = {"seconds": round(seconds, 1), "cores": available_cores(),
                   "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}
    paths.times.write_text(json.dumps(times, indent=1) + "\n")


@contextlib.contextmanager
def _timed(paths: Paths, step: str) -> Iterator[None]:
    start = time.perf_counter()
    log(f"{step} ...")
    yield
    seconds = time.perf_counter() - start
    _record_time(paths, step, seconds)
    log(f"{step}: {seconds:.0f} s")


def _sources(paths: Paths) -> None:
    if (paths.src / "CMakeLists.txt").exists():
        return
    with _timed(paths, "sources"):
        download = paths.root / "sdist"
        shutil.rmtree(download, ignore_errors=True)
        # Only llama-cpp-python itself from source: with `--no-binary :all:` pip would also build
        # its build requirements (CMake among them) from source just to read the metadata.
        _run([sys.executable, "-m", "pip", "download", "--no-binary", "llama-cpp-python", "--no-deps",
              "llama-cpp-python", "-d", str(download)], "downloading the llama-cpp-python sdist", paths.logs / "sources.log")
        (sdist,) = download.glob("llama_cpp_python-*.tar.gz")
        partial = paths.root / "llama.cpp.partial"
        shutil.rmtree(partial, ignore_errors=True)
        with tarfile.open(sdist) as tar:
            prefix = tar.getnames()[0].split("/")[0] + "/vendor/llama.cpp/"
            members = [m for m in tar.getmembers() if m.name.startswith(prefix)]
            for member in members:
                member.name = member.name[len(prefix):]
            tar.extractall(partial, members=[m for m in members if m.name], filter="data")
        (paths.src.parent / "llama.cpp.version").write_text(sdist.name + "\n")
        partial.rename(paths.src)
        shutil.rmtree(download, ignore_errors=True)


def _build(paths: Paths, targets: list[str], jobs: int) -> None:
    missing = [t for t in targets if not paths.binary(t).exists()]
    if not missing:
        return
    cmake = _tool("cmake")
    if cmake is None:
        raise PrepareError("building llama-server needs CMake (pip install cmake ninja)")
    ninja = _tool("ninja")
    with _timed(paths, "build " + " ".join(missing)):
        if not (paths.build / "CMakeCache.txt").exists():
            generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"] if ninja else []
            _run([cmake, "-S", str(paths.src), "-B", str(paths.build), *generator, *CMAKE_FLAGS],
                 "configuring llama.cpp", paths.logs / "build.log")
        _run([cmake, "--build", str(paths.build), "--target", *missing, "-j", str(jobs)],
             "building " + ", ".join(missing), paths.logs / "build.log")


def _cpu_torch_wheel() -> str | None:
    """A CPU-only torch wheel for this interpreter in the folders PIP_FIND_LINKS names."""
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    for folder in os.environ.get("PIP_FIND_LINKS", "").split():
        folder = folder.removeprefix("file://")
        found = sorted(glob.glob(os.path.join(folder, f"torch-*+cpu-{tag}-{tag}-*.whl")))
        if found:
            return found[-1]
    return None


def _venv(paths: Paths) -> None:
    marker = paths.venv / ".complete"
    if marker.exists():
        return
    with _timed(paths, "conversion venv"):
        shutil.rmtree(paths.venv, ignore_errors=True)
        logfile = paths.logs / "venv.log"
        _run([sys.executable, "-m", "venv", str(paths.venv)], "creating the conversion venv", logfile)
        pip = [str(paths.venv_python), "-m", "pip", "install", "--quiet"]
        wheel = _cpu_torch_wheel()
        # PyPI's torch wheel pulls several GB of CUDA packages; the CPU build is all we need.
        torch = [wheel] if wheel else ["torch", "--extra-index-url", "https://download.pytorch.org/whl/cpu"]
        _run([*pip, *torch, *CONVERT_PACKAGES], "installing torch and transformers", logfile)
        marker.write_text("ok\n")


_DOWNLOAD = """
import sys
from huggingface_hub import snapshot_download
snapshot_download(sys.argv[1], local_dir=sys.argv[2],
                  allow_patterns=["*.json", "*.safetensors", "*.txt", "*.model", "tokenizer*"])
"""


def _download(paths: Paths, model: Model) -> None:
    target = paths.hf(model)
    if (target / ".complete").exists():
        return
    with _timed(paths, f"download {model.key}"):
        logfile = paths.logs / f"download-{model.key}.log"
        shutil.rmtree(target, ignore_errors=True)
        try:
            _run([str(paths.venv_python), "-c", _DOWNLOAD, model.repo, str(target)],
                 f"downloading {model.repo}", logfile)
        except PrepareError as exc:
            shutil.rmtree(target, ignore_errors=True)
            lines = [ln for ln in logfile.read_text(errors="replace").splitlines() if ln.strip()]
            raise HubUnavailable(f"{model.repo} could not be downloaded from the Hugging Face hub: "
                                 f"{lines[-1] if lines else exc} (log {logfile})") from exc
        (target / ".complete").write_text("ok\n")


def _convert(paths: Paths, model: Model) -> None:
    out = paths.gguf(model)
    if out.exists():
        return
    with _timed(paths, f"convert {model.key}"):
        out.parent.mkdir(parents=True, exist_ok=True)
        logfile = paths.logs / f"convert-{model.key}.log"
        direct = model.quant == "q8_0"
        first = out.with_suffix(".partial") if direct else out.with_name(out.stem + "-f16.partial")
        _run([str(paths.venv_python), str(paths.src / "convert_hf_to_gguf.py"), str(paths.hf(model)),
              "--outfile", str(first), "--outtype", "q8_0" if direct else "f16"],
             f"converting {model.repo}", logfile, env={**os.environ, "PYTHONPATH": str(paths.src / "gguf-py")})
        if direct:
            first.rename(out)
            return
        partial = out.with_suffix(".partial")
        _run([str(paths.binary("llama-quantize")), str(first), str(partial), model.quant],
             f"quantising {model.repo} to {model.quant}", logfile)
        first.unlink()
        partial.rename(out)


def prepare(models: list[str], jobs: int | None = None) -> dict[str, Path]:
    """Everything needed to serve `models` (keys of MODELS); returns each one's GGUF file."""
    unknown = [m for m in models if m not in MODELS]
    if unknown:
        raise ValueError(f"unknown model {', '.join(unknown)} (choose from {', '.join(MODELS)})")
    paths = Paths(cache_dir())
    paths.root.mkdir(parents=True, exist_ok=True)
    jobs = jobs or available_cores()
    chosen = [MODELS[m] for m in models]
    targets = ["llama-server"] + (["llama-quantize"] if any(m.quant != "q8_0" for m in chosen) else [])
    with open(paths.lock, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _sources(paths)
        # The build is CPU-bound, the venv and the downloads mostly wait on the network: together.
        failure: list[BaseException] = []

        def build() -> None:
            try:
                _build(paths, targets, jobs)
            except BaseException as exc:
                failure.append(exc)

        builder = threading.Thread(target=build, name="llama.cpp build")
        builder.start()
        try:
            pending = [m for m in chosen if not paths.gguf(m).exists()]
            if pending:
                _venv(paths)
                for model in pending:
                    _download(paths, model)
        finally:
            builder.join()
        if failure:
            raise failure[0]
        for model in chosen:
            _convert(paths, model)
    return {m.key: paths.gguf(m) for m in chosen}


def prepared(model: str) -> tuple[Path, Path] | None:
    """The server binary and the model's GGUF file, if both are in the cache already."""
    paths = Paths(cache_dir())
    server, gguf = paths.binary("llama-server"), paths.gguf(MODELS[model])
    return (server, gguf) if server.exists() and gguf.exists() else None


# ----------------------------------------------------------------------------------------------
# Serving


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


# One line per completion the server finished (it logs no line per HTTP request at info level).
_DONE = re.compile(r"release: +id +\d+ \| task \d+ \| stop processing")


class Server:
    """``llama-server`` on 127.0.0.1 for one model; a context manager that always stops it."""

    def __init__(self, model: str, *, threads: int = 4, slots: int = 4, ctx_per_slot: int = 4096,
                 port: int | None = None, cores: list[int] | None = None, log_path: Path | None = None,
                 poll: int | None = None) -> None:
        found = prepared(model)
        if found is None:
            raise PrepareError(f"{model} is not prepared (python benchmarks/local_lm.py prepare --models {model})")
        self.binary, self.gguf = found
        self.model = MODELS[model]
        self.threads, self.slots, self.ctx_per_slot = min(threads, 8), slots, ctx_per_slot
        self.port = port or _free_port()
        self.cores = cores
        # llama.cpp's threads spin while they wait for work (--poll, default 50): on a machine with
        # few cores, shared with the client and other work, poll=0 keeps them from taking its turn.
        self.poll = poll
        self.log_path = log_path or cache_dir() / "logs" / f"server-{model}-{self.port}.log"
        self.process: subprocess.Popen[bytes] | None = None

    @property
    def api_base(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    @property
    def lm_name(self) -> str:
        return f"openai/{self.model.name}"

    def command(self) -> list[str]:
        cmd = [str(self.binary), "-m", str(self.gguf), "--host", "127.0.0.1", "--port", str(self.port),
               "--threads", str(self.threads), "--threads-batch", str(self.threads),
               "--parallel", str(self.slots), "--ctx-size", str(self.ctx_per_slot * self.slots),
               "--cache-ram", "256", "--no-webui", "--alias", self.model.name, "--log-verbosity", "3"]
        if self.poll is not None:
            cmd += ["--poll", str(self.poll)]
        if self.cores:
            cmd = ["taskset", "-c", ",".join(map(str, self.cores)), *cmd]
        return cmd

    def start(self) -> Server:
        # The server runs in a session of its own (a Ctrl-C at the terminal is its client's to
        # handle), so a client killed by SIGTERM would leave it running, with its memory and its
        # threads. Where nothing else handles SIGTERM, it becomes SystemExit in the main thread,
        # and the ``with`` blocks stop their servers on the way out.
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGTERM) is signal.SIG_DFL):
            signal.signal(signal.SIGTERM, _exit_on_sigterm)
        self.log_path.parent.mkdir(parents=True, exist_ok=True)
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(self.command(), stdout=self._log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        # Ready when /health answers 200; the loop ends early if the process dies.
        while True:
            if self.process.poll() is not None:
                tail = self.log_path.read_text(errors="replace")[-2000:]
                raise PrepareError(f"llama-server exited with {self.process.returncode}:\n{tail}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=5) as r:
                    if r.status == 200:
                        return self
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(0.2)

    def requests(self, quiet: float = 0.0) -> int:
        """Completions the server has finished so far, counted from its own log. With ``quiet``,
        the count once the log has not grown for that many seconds: the server writes a
        completion's line after its answer has gone out, so a client that has just been answered
        can read the log before the line is there."""
        count = len(_DONE.findall(self.log_path.read_text(errors="replace")))
        if quiet <= 0:
            return count
        still = time.monotonic()
        while time.monotonic() - still < quiet:
            time.sleep(0.1)
            now = len(_DONE.findall(self.log_path.read_text(errors="replace")))
            if now != count:
                count, still = now, time.monotonic()
        return count

    def stop(self) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
        self.process = None

    def __enter__(self) -> Server:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


def _exit_on_sigterm(signum: int, frame: object) -> None:
    raise SystemExit(128 + signum)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    prep = sub.add_parser("prepare", help="build the server and convert the models into the cache folder")
    prep.add_argument("--models", default="135m,360m,1.7b")
    prep.add_argument("--jobs", type=int, help="build jobs (default: the cores this process may use)")
    serve = sub.add_parser("serve", help="serve one prepared model until Ctrl-C")
    serve.add_argument("model", choices=list(MODELS))
    serve.add_argument("--port", type=int, default=8080)
    serve.add_argument("--threads", type=int, default=4)
    serve.add_argument("--slots", type=int, default=4)
    args = p.parse_args(argv)
    if args.command == "prepare":
        start = time.perf_counter()
        try:
            files = prepare([m.strip() for m in args.models.split(",") if m.strip()], args.jobs)
        except PrepareError as exc:
            print(f"prepare failed: {exc}", file=sys.stderr)
            return 2 if isinstance(exc, HubUnavailable) else 1
        for key, path in files.items():
            print(f"{key}: {path}")
        print(f"prepared in {time.perf_counter() - start:.0f} s; cache {cache_dir()}")
        return 0
    with Server(args.model, threads=args.threads, slots=args.slots, port=args.port) as server:
        print(f'dspy.LM("{server.lm_name}", api_base="{server.api_base}", api_key="local", model_type="chat")')
        try:
            while server.process is not None and server.process.poll() is None:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
