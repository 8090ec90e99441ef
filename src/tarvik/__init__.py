"""Native core of a DSPy prompt optimiser: contrastive pair mining and program utilities."""

from pathlib import Path

__all__ = ["__version__"]

_version: str | None = None


def _find_version() -> str:
    """The installed distribution's version; in a source tree without one (an in-place
    build), the version pyproject.toml gives; "0+unknown" when neither is there."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tarvik")
    except PackageNotFoundError:
        pass
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    try:
        import tomllib

        with pyproject.open("rb") as file:
            project = tomllib.load(file)["project"]
        if project["name"] == "tarvik":
            return str(project["version"])
    except (OSError, KeyError, ValueError):
        pass
    return "0+unknown"


def __getattr__(name: str) -> str:
    # Looked up on first use: importlib.metadata is not imported with the package.
    global _version
    if name == "__version__":
        if _version is None:
            _version = _find_version()
        return _version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
