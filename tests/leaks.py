"""A reference-leak check shared by the tests."""

import gc
import sys


def run_many(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:
            pass


def assert_no_leaks(call, *watched, times=300):
    """`call` keeps no reference to the watched objects, and memory in use does not grow with
    the number of calls: a leak of one object per call shows as `times` more blocks after a
    second round of calls, while caches filled once (DSPy makes classes) settle in the first."""
    run_many(call, 20)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    run_many(call, times)
    gc.collect()
    blocks = sys.getallocatedblocks()
    run_many(call, times)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert sys.getallocatedblocks() - blocks < times // 2
