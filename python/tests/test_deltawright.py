"""The package against the programs: its patches, results and manifests
byte for byte theirs, its refusals with the code and position the format
gives, its files complete or untouched. DELTAWRIGHT_BIN_DIR names the
folder of deltawright and deltawright-apply (default: on PATH)."""

import io
import os
import random
import shutil
import struct
import subprocess
import threading

import pytest

import deltawright
from deltawright import Error, PatchError, Record

BIN = os.environ.get("DELTAWRIGHT_BIN_DIR", "")
MAKER = os.path.join(BIN, "deltawright") if BIN else shutil.which("deltawright")
APPLIER = os.path.join(BIN, "deltawright-apply") if BIN else shutil.which("deltawright-apply")

HEADER = b"DLT40\xff" + bytes(54)


def record(command, offset, data, length=None):
    return struct.pack("<BIB", command, offset, len(data) if length is None else length) + data


def random_pair(rng, kind):
    """(original, updated) of a shape."""
    size = rng.randrange(1, 3000)
    original = bytes(rng.randrange(256) for _ in range(size))
    updated = bytearray(original)
    for _ in range(rng.randrange(0, 12)):
        at = rng.randrange(size)
        for i in range(at, min(size, at + rng.randrange(1, 600))):
            updated[i] = (updated[i] + rng.randrange(1, 256)) % 256
    if kind == "longer":
        updated += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 700)))
    elif kind == "shorter":
        del updated[rng.randrange(0, size) :]
    elif kind == "identical":
        updated = bytearray(original)
    elif kind == "empty original":
        original = b""
    elif kind == "empty updated":
        updated = bytearray()
    elif kind == "both empty":
        original, updated = b"", bytearray()
    return original, bytes(updated)


KINDS = ["same size", "longer", "shorter", "identical", "empty original", "empty updated", "both empty"]


def run_maker(tmp_path, original, updated):
    (tmp_path / "o").write_bytes(original)
    (tmp_path / "u").write_bytes(updated)
    subprocess.run([MAKER, tmp_path / "p", tmp_path / "u", tmp_path / "o"], check=True, capture_output=True)
    return (tmp_path / "p").read_bytes()


@pytest.mark.parametrize("kind", KINDS)
def test_round_trips_equal_the_programs(tmp_path, kind):
    rng = random.Random(kind)
    for _ in range(4):
        original, updated = random_pair(rng, kind)
        patch = deltawright.make(original, updated)
        assert patch == run_maker(tmp_path, original, updated)
        # bytes-like of every kind, the old image first
        assert deltawright.make(bytearray(original), memoryview(updated)) == patch
        result = deltawright.apply(original, patch)
        subprocess.run(
            [APPLIER, tmp_path / "r", tmp_path / "p", tmp_path / "o"], check=True, capture_output=True
        )
        assert result == (tmp_path / "r").read_bytes()
        # a shorter updated image: the result goes on with the original's last bytes
        assert result == updated + original[len(updated) :]
        assert [r.kind for r in deltawright.records(patch)] == sorted(
            (r.kind for r in deltawright.records(patch)), key=lambda k: k != "replace"
        )


# Every rule broken once: (name, patch, code, position, records before it),
# to an original of 10 bytes.
BROKEN = [
    ("no header", b"DLT4", Error.DW_ERROR_HEADER, 0, 0),
    ("another magic", b"DLT41" + HEADER[5:], Error.DW_ERROR_HEADER, 0, 0),
    ("a head cut short", HEADER + b"\x00\x01\x00", Error.DW_ERROR_TRUNCATED, 60, 0),
    ("data cut short", HEADER + record(0, 1, b"ab", 5), Error.DW_ERROR_TRUNCATED, 60, 0),
    ("an unknown command", HEADER + record(2, 0, b"a"), Error.DW_ERROR_UNKNOWN_COMMAND, 60, 0),
    ("a length of 0", HEADER + record(0, 1, b""), Error.DW_ERROR_ZERO_LENGTH, 60, 0),
    ("an add at an offset", HEADER + record(1, 3, b"a"), Error.DW_ERROR_ADD_OFFSET, 60, 0),
    ("a replace after an add", HEADER + record(1, 0, b"a") + record(0, 1, b"b"),
     Error.DW_ERROR_REPLACE_AFTER_ADD, 67, 1),
    ("replaces out of order", HEADER + record(0, 5, b"ab") + record(0, 6, b"c"),
     Error.DW_ERROR_REPLACE_ORDER, 68, 1),
    ("a replace past the end", HEADER + record(0, 1, b"x") + record(0, 8, b"abc"),
     Error.DW_ERROR_PAST_ORIGINAL, 67, 1),
]


@pytest.mark.parametrize("name,patch,code,position,before", BROKEN, ids=[b[0] for b in BROKEN])
def test_every_rule_broken_once(tmp_path, name, patch, code, position, before):
    size = 10
    original = bytes(range(size))
    with pytest.raises(PatchError) as raised:
        deltawright.apply(original, patch)
    assert (raised.value.code, raised.value.position) == (code, position)
    assert isinstance(raised.value, ValueError)
    assert str(raised.value) == deltawright._native.error_text(code)
    # the records before the fault, then the same fault
    found = []
    with pytest.raises(PatchError) as listed:
        for r in deltawright.records(patch, size):
            found.append(r)
    assert (listed.value.code, listed.value.position) == (code, position)
    assert len(found) == before
    # the program refuses it too, writing nothing
    (tmp_path / "o").write_bytes(original)
    (tmp_path / "p").write_bytes(patch)
    done = subprocess.run([APPLIER, tmp_path / "r", tmp_path / "p", tmp_path / "o"], capture_output=True)
    assert done.returncode != 0 and not (tmp_path / "r").exists()
    # and so do the file functions, the output path as it was
    (tmp_path / "r").write_bytes(b"kept")
    with pytest.raises(PatchError) as filed:
        deltawright.apply_file(tmp_path / "o", tmp_path / "p", tmp_path / "r")
    assert filed.value.code == code
    assert (tmp_path / "r").read_bytes() == b"kept"
    assert sorted(os.listdir(tmp_path)) == ["o", "p", "r"]


def test_a_wrong_original_is_refused_and_forced():
    original = bytes(100)
    updated = bytes(50) + b"\x01" * 10 + bytes(40)
    patch = deltawright.make(original, updated)
    half = bytes(50) + b"\x01" * 5 + bytes(45)  # another version: half the bytes new
    for image, position in ((half, 50), (updated, 50)):
        with pytest.raises(PatchError) as raised:
            deltawright.apply(image, patch)
        assert (raised.value.code, raised.value.position) == (Error.DW_ERROR_NOT_ORIGINAL, position)
        assert deltawright.apply(image, patch, force=True) == updated


def test_records_of_valid_and_cut_patches():
    original = b"0123456789" * 60
    updated = bytearray(original)
    updated[3:5] = b"ab"
    updated[100:400] = bytes(300)
    updated += b"tail"
    patch = deltawright.make(original, bytes(updated))
    expected = [
        Record("replace", 3, b"ab"),
        Record("replace", 100, bytes(255)),
        Record("replace", 355, bytes(45)),
        Record("add", 0, b"tail"),
    ]
    assert list(deltawright.records(patch)) == expected
    ends = [60, 68, 329, 380, 390]  # where the header and each record end
    for cut in range(len(patch)):
        found = []
        whole = sum(1 for e in ends[1:] if e <= cut)
        if cut in ends:  # a patch that ends after a whole record is valid
            assert list(deltawright.records(patch[:cut])) == expected[:whole]
            continue
        with pytest.raises(PatchError) as raised:
            for r in deltawright.records(patch[:cut]):
                found.append(r)
        assert found == expected[:whole]
        assert (raised.value.code, raised.value.position) == (
            (Error.DW_ERROR_HEADER, 0) if cut < 60 else (Error.DW_ERROR_TRUNCATED, ends[whole])
        )
    # Many records (more than one call of the reader takes), whole and cut
    # inside the 5000th.
    many = deltawright.make(bytes(30000), bytes(1 if i % 3 == 0 else 0 for i in range(30000)))
    listed = list(deltawright.records(many))
    assert listed == [Record("replace", 3 * k, b"\x01") for k in range(10000)]
    found = []
    with pytest.raises(PatchError) as raised:
        for r in deltawright.records(many[: 60 + 7 * 4999 + 3]):
            found.append(r)
    assert found == listed[:4999] and raised.value.position == 60 + 7 * 4999


@pytest.mark.parametrize("how", ["paths", "file objects", "mixed"])
def test_file_functions(tmp_path, how):
    rng = random.Random(how)
    original, updated = random_pair(rng, "longer")
    original = original * 700  # past one block
    updated = updated + original[len(updated) :] + b"more"
    (tmp_path / "o").write_bytes(original)
    (tmp_path / "u").write_bytes(updated)
    expected = deltawright.make(original, updated)

    def arg(name, mode):
        if how == "paths" or (how == "mixed" and name != "o"):
            return tmp_path / name
        return open(tmp_path / name, mode)

    def call(function, names):  # the function's return, its files closed
        files = [arg(name, "wb" if name == names[-1] else "rb") for name in names]
        done = function(*files)
        for f in files:
            if hasattr(f, "close"):
                f.close()
        return done

    assert call(deltawright.make_file, "oup") == len(expected)
    assert (tmp_path / "p").read_bytes() == expected
    assert call(deltawright.apply_file, "opr") == len(updated)
    assert (tmp_path / "r").read_bytes() == updated
    # in-memory file objects too
    out = io.BytesIO()
    deltawright.apply_file(io.BytesIO(original), io.BytesIO(expected), out)
    assert out.getvalue() == updated


def test_a_path_output_is_complete_or_as_it_was(tmp_path):
    original, updated = b"a" * 5000, b"b" * 5000
    (tmp_path / "o").write_bytes(original)
    (tmp_path / "u").write_bytes(updated)
    (tmp_path / "p").write_bytes(b"old patch")
    os.chmod(tmp_path / "p", 0o640)
    deltawright.make_file(tmp_path / "o", tmp_path / "u", tmp_path / "p")
    assert (tmp_path / "p").read_bytes() == deltawright.make(original, updated)
    assert os.stat(tmp_path / "p").st_mode & 0o777 == 0o640  # its mode kept
    # an output that is one of the inputs (another name for it) is refused
    os.link(tmp_path / "o", tmp_path / "same")
    with pytest.raises(ValueError, match="one of the inputs"):
        deltawright.make_file(tmp_path / "o", tmp_path / "u", tmp_path / "same")
    assert (tmp_path / "o").read_bytes() == original
    # a wrong original: the result never placed
    (tmp_path / "r").write_bytes(b"before")
    with pytest.raises(PatchError):
        deltawright.apply_file(tmp_path / "u", tmp_path / "p", tmp_path / "r")
    assert (tmp_path / "r").read_bytes() == b"before"
    assert sorted(os.listdir(tmp_path)) == ["o", "p", "r", "same", "u"]


@pytest.mark.parametrize("kind", ["same size", "longer", "shorter", "both empty"])
def test_manifest_equals_the_programs(tmp_path, kind):
    original, updated = random_pair(random.Random(kind), kind)
    patch = deltawright.make(original, updated)
    for name, data in (("o", original), ("u", updated), ("p", patch)):
        (tmp_path / name).write_bytes(data)
    subprocess.run(
        [APPLIER, "--check", "--seal", tmp_path / "m", tmp_path / "u", tmp_path / "p", tmp_path / "o"],
        check=True,
        capture_output=True,
    )
    sealed = (tmp_path / "m").read_bytes()
    assert deltawright.manifest(original, updated, patch) == sealed
    assert deltawright.manifest(tmp_path / "o", str(tmp_path / "u"), memoryview(patch)) == sealed


def test_manifest_refuses_what_the_check_refuses(tmp_path):
    original, updated = b"x" * 300, b"x" * 100 + b"y" * 200 + b"added" * 10
    patch = deltawright.make(original, updated)
    (tmp_path / "o").write_bytes(original)
    (tmp_path / "p").write_bytes(patch)
    # differs; the result ends before it; goes on past it beyond the original
    for wrong in (b"x" * 100 + b"z" + updated[101:], updated + b"!", updated[:320]):
        with pytest.raises(ValueError):
            deltawright.manifest(original, wrong, patch)
        (tmp_path / "u").write_bytes(wrong)
        done = subprocess.run(
            [APPLIER, "--check", "--seal", tmp_path / "m", tmp_path / "u", tmp_path / "p", tmp_path / "o"],
            capture_output=True,
        )
        assert done.returncode != 0 and not (tmp_path / "m").exists()
    with pytest.raises(PatchError):
        deltawright.manifest(original, updated, patch[:-1])


@pytest.mark.parametrize(
    "call",
    [
        lambda: deltawright.make("text", b""),
        lambda: deltawright.make(b"", 3),
        lambda: deltawright.apply(b"", None),
        lambda: list(deltawright.records([1, 2])),
        lambda: deltawright.make_file(3, "u", "p"),
        lambda: deltawright.manifest(b"", 1.5, b""),
    ],
)
def test_wrong_types_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_threads_share_the_work():
    # each thread's result is its own (the library keeps no global state)
    rng = random.Random(7)
    pairs = [random_pair(rng, "longer") for _ in range(8)]
    results = [None] * len(pairs)

    def work(i):
        o, u = pairs[i]
        results[i] = deltawright.apply(o, deltawright.make(o, u)) == u + o[len(u) :]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pairs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * len(pairs)


def test_version_and_help():
    assert deltawright.__version__ == subprocess.run(
        [APPLIER, "--version"], capture_output=True, text=True
    ).stdout.split()[-1]
    assert "patch" in deltawright.make.__doc__


def test_the_readmes_pipeline_step(tmp_path):
    """The README's step, as written, makes a patch and a signed manifest
    that the applier takes."""
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    step = readme.split("```python\n", 1)[1].split("```", 1)[0]
    original, updated = random_pair(random.Random(11), "longer")
    (tmp_path / "fw-1.0.bin").write_bytes(original)
    (tmp_path / "fw-1.1.bin").write_bytes(updated)
    (tmp_path / "release").mkdir()
    subprocess.run(["minisign", "-G", "-W", "-p", "vendor.pub", "-s", "vendor.key"], cwd=tmp_path,
                   check=True, capture_output=True)
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        exec(compile(step, "README.md", "exec"), {})
    finally:
        os.chdir(cwd)
    r = tmp_path / "release"
    subprocess.run([APPLIER, "--manifest", r / "fw.manifest", "--trust", tmp_path / "vendor.pub",
                    tmp_path / "out", r / "fw.patch", tmp_path / "fw-1.0.bin"], check=True, capture_output=True)
    assert (tmp_path / "out").read_bytes() == updated
