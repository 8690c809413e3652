"""The Python package against the C library on the same buffers in memory.

Usage: PYTHONPATH=build/release/python python3 bench/python_speed.py [SIZE_MIB] [ROUNDS]

For each workload (two images of SIZE_MIB, 256 by default: sparse, 4096
runs of 250 bytes changed 64 KiB apart, and every fourth byte changed),
deltawright.make and deltawright.apply are timed against the library's own
dw_make and dw_apply called on the whole buffers through ctypes, as a C
caller that returns a new result does: into a buffer it mallocs (as large
as any result can be: its untouched pages cost nothing) and frees. They
alternate round by round; a row is the median over the rounds of the
package's time over the library's, the two taking turns to go first.
For reference, the library's time into
one buffer written before (its pages already mapped) is shown too.
"""

import ctypes
import os
import statistics
import sys
import time

import deltawright

SIZE = int(sys.argv[1]) if len(sys.argv) > 1 else 256
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9


def library():
    native = deltawright._native.__file__
    for name in ("libdeltawright.so.1", "libdeltawright.so"):
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    # the build tree's, beside the module's folder
    here = os.path.dirname(os.path.dirname(os.path.dirname(native)))
    return ctypes.CDLL(os.path.join(here, "libdeltawright.so.1"))


lib = library()
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]


class In(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


class Out(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


def address(buffer):
    return ctypes.addressof(ctypes.c_char.from_buffer(buffer))


def c_run(step, end_first, end_second, state, first, second, out):
    """The library's loop on whole buffers: the result's size. `out` is a
    buffer, or a size to malloc (and free)."""
    a = In(address(first), len(first), 0)
    b = In(address(second), len(second), 0)
    if isinstance(out, int):
        w = Out(libc.malloc(out), out, 0)
        try:
            return c_loop(step, end_first, end_second, state, a, b, w)
        finally:
            libc.free(w.data)
    w = Out(address(out), len(out), 0)
    return c_loop(step, end_first, end_second, state, a, b, w)


def c_loop(step, end_first, end_second, state, a, b, w):
    while True:
        status = step(state, ctypes.byref(a), ctypes.byref(b), ctypes.byref(w))
        if status == 1:
            end_first(state)
        elif status == 2:
            end_second(state)
        elif status == 0:
            return w.pos
        else:
            raise RuntimeError(f"status {status}")


def c_make(original, updated, out):
    state = ctypes.create_string_buffer(280)  # DW_MAKER_STATE_SIZE
    lib.dw_maker_init(state)
    return c_run(lib.dw_make, lib.dw_maker_end_updated, lib.dw_maker_end_original, state, updated, original, out)


def c_apply(original, patch, out):
    state = ctypes.create_string_buffer(128)  # at least DW_APPLIER_STATE_SIZE
    lib.dw_applier_init(state)
    return c_run(lib.dw_apply, lib.dw_applier_end_patch, lib.dw_applier_end_original, state, patch, original, out)


def workloads():
    n = SIZE << 20
    original = bytearray(os.urandom(n))
    sparse = bytearray(original)
    for k in range(4096):
        at = (k * 65536) % (n - 250)
        sparse[at : at + 250] = bytes(b ^ 0x5A for b in sparse[at : at + 250])
    every4 = bytearray(original)
    every4[::4] = bytes(b ^ 0x5A for b in original[::4])
    return original, [("sparse", sparse), ("every 4th byte", every4)]


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def main():
    original, cases = workloads()
    print(f"{SIZE} MiB images in memory, {ROUNDS} rounds, deltawright {deltawright.__version__}")
    print("| workload | call | package (s) | library (s) | median ratio | library, mapped buffer (s) |")
    print("|---|---|---|---|---|---|")
    for name, updated in cases:
        patch = deltawright.make(original, updated)
        make_out = bytearray(len(patch) + 1)
        apply_out = bytearray(len(original) + len(patch))
        assert bytes(make_out[: c_make(original, updated, make_out)]) == patch
        assert bytes(apply_out[: c_apply(original, bytearray(patch), apply_out)]) == bytes(updated)
        patch_buffer = bytearray(patch)
        make_bound = 60 + 7 * len(updated)  # a record of 7 bytes for every other byte
        rows = {
            "make": (
                lambda: deltawright.make(original, updated),
                lambda: c_make(original, updated, make_bound),
                lambda: c_make(original, updated, make_out),
            ),
            "apply": (
                lambda: deltawright.apply(original, patch),
                lambda: c_apply(original, patch_buffer, len(original) + len(patch)),
                lambda: c_apply(original, patch_buffer, apply_out),
            ),
        }
        for call, (package, own, warm) in rows.items():
            ours, theirs, warms, ratios = [], [], [], []
            for k in range(ROUNDS):
                # (the first call of a round runs slower here, whichever it
                # is: the order swaps round by round)
                if k % 2 == 0:
                    a, b = timed(package), timed(own)
                else:
                    b, a = timed(own), timed(package)
                warms.append(timed(warm))
                ours.append(a)
                theirs.append(b)
                ratios.append(a / b)
            print(
                f"| {name} | {call} | {statistics.median(ours):.3f} | "
                f"{statistics.median(theirs):.3f} | {statistics.median(ratios):.3f} | "
                f"{statistics.median(warms):.3f} |"
            )


if __name__ == "__main__":
    main()
