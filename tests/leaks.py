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
    the number of calls: a leak of one object per call shows as `times` more blocks after
    each further round of calls, while caches filled once (DSPy makes classes) settle."""
    run_many(call, 20)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    run_many(call, times)
    gc.collect()
    # Growth over three further rounds: a leak of one block per call shows in every one, while a
    # cache that settles late (a bounded DSPy or typing cache still filling) shows in one or two
    # (on CPython 3.13 one modwright call grew 104, then 76 blocks in 150 calls, once in a few
    # CI runs).
    growth = []
    for _ in range(3):
        blocks = sys.getallocatedblocks()
        run_many(call, times)
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
    now = [sys.getrefcount(o) for o in watched]
    assert now == refs, [(type(o).__name__, a, b) for o, a, b in zip(watched, refs, now) if a != b]
    assert min(growth) < times // 2, growth
