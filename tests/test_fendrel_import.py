"""Importing the native mining module loads neither DSPy nor the optimiser; the optimiser loads on use."""

import os
import subprocess
import sys
import textwrap

from hung import HUNG


def run(code):
    path = [entry or os.getcwd() for entry in sys.path]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=HUNG)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_mining_imports_nothing_new():
    loaded = run("""
        import sys
        import tarvik.optimizers.fendrel.mining
        import tarvik.optimizers.fendrel as package
        print(*sorted(m for m in sys.modules if m == "dspy" or m.startswith(("dspy.", "tarvik.optimizers.fendrel."))))
    """)
    assert loaded == ["tarvik.optimizers.fendrel.mining"]


def test_fendrel_loads_on_first_use():
    out = run("""
        import sys
        import tarvik.optimizers.fendrel as package
        print("dspy" in sys.modules, "Fendrel" in dir(package))
        from tarvik.optimizers.fendrel import Fendrel, FendrelResults
        import dspy
        print("dspy" in sys.modules, issubclass(Fendrel, dspy.teleprompt.Teleprompter), FendrelResults.__name__)
        try:
            package.Nope
        except AttributeError as exc:
            print("AttributeError")
    """)
    assert out == ["False", "True", "True", "True", "FendrelResults", "AttributeError"]
