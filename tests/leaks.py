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
    run_many(call, 20)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    run_many(call, times)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert sys.getallocatedblocks() - blocks < times // 3
