"""Positional binary patches: make, apply, list and seal them from Python.

A patch is a 60-byte header ("DLT40") followed by records: ``replace``
records for runs of bytes that differ at the same positions, then ``add``
records for what the updated image holds beyond the original's end. This
package is libdeltawright (the C library) seen from Python: the patches it
makes are byte for byte those of ``deltawright PATCH UPDATED ORIGINAL``,
and it applies them with ``deltawright-apply``'s rules, the origin check
included.

    >>> import deltawright
    >>> patch = deltawright.make(b"hello world", b"hello there")
    >>> deltawright.apply(b"hello world", patch)
    b'hello there'

The library works with the GIL released, so threads run in parallel.
"""

from __future__ import annotations

import enum
import hashlib
import os
import stat
import tempfile
from typing import BinaryIO, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import _native

__all__ = [
    "Error",
    "PatchError",
    "Record",
    "apply",
    "apply_file",
    "make",
    "make_file",
    "manifest",
    "records",
]

#: The library's version string (``dw_version_string()``).
__version__: str = _native.version

Buffer = Union[bytes, bytearray, memoryview]
Path = Union[str, "os.PathLike[str]"]
Source = Union[Path, BinaryIO]

# The streaming calls' statuses (dw_make_status and dw_apply_status agree).
_DONE, _NEED_FIRST, _NEED_SECOND, _NEED_OUTPUT, _ERROR = range(5)
_BLOCK = 1 << 20
_NONE = _native.SIZE_UNKNOWN


class Error(enum.IntEnum):
    """The library's error codes (``dw_error``), named as its C constants."""

    DW_OK = 0
    DW_ERROR_HEADER = 1
    DW_ERROR_TRUNCATED = 2
    DW_ERROR_UNKNOWN_COMMAND = 3
    DW_ERROR_ZERO_LENGTH = 4
    DW_ERROR_ADD_OFFSET = 5
    DW_ERROR_REPLACE_AFTER_ADD = 6
    DW_ERROR_REPLACE_ORDER = 7
    DW_ERROR_PAST_ORIGINAL = 8
    DW_ERROR_OFFSET_LIMIT = 9
    DW_ERROR_FLASH_LAYOUT = 10
    DW_ERROR_CAPACITY = 11
    DW_ERROR_NOT_ORIGINAL = 12
    DW_ERROR_DIGEST = 13
    DW_ERROR_FLASH_VERIFY = 14
    DW_ERROR_UNDO_CAPACITY = 15
    DW_ERROR_NO_UNDO = 16


class PatchError(ValueError):
    """An invalid patch, or an original the patch was not made from.

    ``code`` is the :class:`Error`; ``position`` the byte where it was
    found: of the patch for a broken rule (where the record starts, 0 for
    the header), of the updated image for ``DW_ERROR_OFFSET_LIMIT``, of the
    original for a refused original (``DW_ERROR_NOT_ORIGINAL``).
    """

    def __init__(self, code: int, position: int, message: Optional[str] = None) -> None:
        self.code = Error(code)
        self.position = position
        super().__init__(message if message is not None else _native.error_text(code))


class Record(NamedTuple):
    """One record: ``kind`` is ``"replace"`` or ``"add"``; ``offset`` is 0
    for an add record (its data follow the original's end and the add
    records before it)."""

    kind: str
    offset: int
    data: bytes


def _refused_origin(first_unchanged: int, any_changed: bool) -> PatchError:
    if any_changed:
        text = (
            f"the patch was made from another original: byte {first_unchanged} already "
            "holds the patched value"
        )
    else:
        text = (
            "the patch is already applied: every replaced byte already holds the patched "
            f"value (the first at byte {first_unchanged})"
        )
    return PatchError(Error.DW_ERROR_NOT_ORIGINAL, first_unchanged, text)


def make(original: Buffer, updated: Buffer) -> bytes:
    """The patch from ``original`` to ``updated`` (the old image first), byte
    for byte what ``deltawright PATCH UPDATED ORIGINAL`` writes.

    Raises :class:`PatchError` (``DW_ERROR_OFFSET_LIMIT``) for a difference
    beyond what a record's offset can hold (4 GiB), :class:`TypeError` for
    arguments that are not bytes-like.
    """
    patch, error, position = _native.make(original, updated)
    if patch is None:
        raise PatchError(error, position)
    return patch


def apply(original: Buffer, patch: Buffer, *, force: bool = False) -> bytes:
    """The updated image: ``patch`` applied to ``original``.

    Every rule of the format is checked (:class:`PatchError` with the rule's
    code at the patch byte where its record starts), and so is the origin:
    a replaced byte that already holds the patched value shows another
    original, or a patch applied already (``DW_ERROR_NOT_ORIGINAL`` at that
    byte of the original), unless ``force``.
    """
    result, first, any_changed = _native.apply(original, patch)
    if result is None:
        raise PatchError(first, any_changed)
    if first != _NONE and not force:
        raise _refused_origin(first, bool(any_changed))
    return result


def records(patch: Buffer, original_size: Optional[int] = None) -> Iterator[Record]:
    """The patch's records, in order, as :class:`Record`.

    Where the patch breaks a rule, :class:`PatchError` is raised after the
    records before it. With ``original_size``, a replace record reaching
    past the original's end breaks a rule too.
    """
    view = memoryview(patch).cast("B")  # TypeError for what is not bytes-like
    reader = _native.Reader(_NONE if original_size is None else original_size)
    at = 0
    while True:  # a few thousand records a call: the patch's records are never all held
        found, used, error, position, ended = reader.read(view[at:], 4096)
        at += used
        for command, offset, data in found:
            yield Record("add" if command else "replace", offset, data)
        if error:
            raise PatchError(error, position)
        if ended:
            return


# ---- Files ----


def _is_path(x: object) -> bool:
    return isinstance(x, (str, os.PathLike))


def _identity(x: object) -> Optional[Tuple[int, int]]:
    """What a file is (device and inode), of a path or an open file."""
    try:
        st = os.stat(x) if _is_path(x) else os.fstat(x.fileno())  # type: ignore[union-attr]
    except (OSError, AttributeError, ValueError):
        return None
    return (st.st_dev, st.st_ino)


class _Blocks:
    """An input read a block at a time: bytes-like, a path or a binary file."""

    def __init__(self, source: Union[Source, Buffer], what: str) -> None:
        self.owned: Optional[BinaryIO] = None
        self.memory: Optional[memoryview] = None
        self.hash = hashlib.sha256()
        self.size = 0
        if _is_path(source):
            self.owned = open(source, "rb")  # noqa: SIM115 (closed by close())
            self.file: Optional[BinaryIO] = self.owned
        elif hasattr(source, "read"):
            self.file = source  # type: ignore[assignment]
        else:
            try:
                self.memory = memoryview(source).cast("B")  # type: ignore[arg-type]
            except TypeError:
                raise TypeError(
                    f"{what} must be a path, a binary file or bytes-like, "
                    f"not {type(source).__name__}"
                ) from None
            self.file = None
        self.view = memoryview(b"")
        self.buffer = bytearray(_BLOCK) if self.file is not None else None

    def refill(self) -> bool:
        """The next block in ``view``; False at the end."""
        if self.memory is not None:
            self.view, self.memory = self.memory, None
        elif self.file is not None and self.buffer is not None:
            if hasattr(self.file, "readinto"):
                n = self.file.readinto(self.buffer)  # type: ignore[attr-defined]
                self.view = memoryview(self.buffer)[: n or 0]
            else:
                data = self.file.read(_BLOCK)
                if not isinstance(data, (bytes, bytearray)):
                    raise TypeError("a file given must be opened in binary mode")
                self.view = memoryview(data)
        else:
            self.view = memoryview(b"")
        self.hash.update(self.view)
        self.size += len(self.view)
        return len(self.view) > 0

    def consume(self, n: int) -> None:
        self.view = self.view[n:]

    def close(self) -> None:
        if self.owned is not None:
            self.owned.close()


class _Output:
    """Where a file function writes: a path is written as the programs write
    their outputs, complete or not at all (a private temporary file beside
    it, flushed, then put in its place); a file object gets the bytes as
    they come."""

    def __init__(self, target: Source, inputs: List[object]) -> None:
        self.path: Optional[str] = None
        if _is_path(target):
            path = os.fspath(target)
            me = _identity(path)
            if me is not None and any(me == _identity(i) for i in inputs):
                raise ValueError(f"{path} is one of the inputs: it would be lost")
            folder = os.path.dirname(path) or "."
            fd, self.temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
            self.file: BinaryIO = os.fdopen(fd, "wb")
            self.path = path
        elif hasattr(target, "write"):
            self.file = target  # type: ignore[assignment]
        else:
            raise TypeError(f"output must be a path or a binary file, not {type(target).__name__}")

    def write(self, data: memoryview) -> None:
        self.file.write(data)

    def commit(self) -> None:
        if self.path is None:
            self.file.flush()
            return
        try:
            mode = stat.S_IMODE(os.stat(self.path).st_mode)
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        self.file.flush()
        os.fsync(self.file.fileno())
        os.fchmod(self.file.fileno(), mode)
        self.file.close()
        os.replace(self.temporary, self.path)
        folder = os.open(os.path.dirname(self.path) or ".", os.O_RDONLY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)

    def discard(self) -> None:
        if self.path is not None:
            self.file.close()
            os.unlink(self.temporary)


def _run(stream: "_native.Stream", first: _Blocks, second: _Blocks, sink) -> None:  # type: ignore[name-defined]
    """Steps the streaming maker or applier to its end, one block a call."""
    out = bytearray(_BLOCK)
    view = memoryview(out)
    ends = 0
    while True:
        status, used_first, used_second, produced = stream.step(first.view, second.view, out, ends)
        first.consume(used_first)
        second.consume(used_second)
        if produced:
            sink(view[:produced])
        if status == _DONE:
            return
        if status == _ERROR:
            error, position, _, _ = stream.outcome()
            raise PatchError(error, position)
        if status == _NEED_FIRST and not first.refill():
            ends |= 1
        elif status == _NEED_SECOND and not second.refill():
            ends |= 2


def _check_files(*args: Tuple[object, str, str]) -> None:
    """Each (argument, its name, 'read' or 'write'): a path, or a file
    object that can read (or write)."""
    for x, what, mode in args:
        if not (_is_path(x) or hasattr(x, mode)):
            raise TypeError(f"{what} must be a path or a binary file, not {type(x).__name__}")


def _stream_file(stream, first: _Blocks, second: _Blocks, output: Source, inputs: List[object],
                 check=None) -> int:  # type: ignore[no-untyped-def]
    """Runs ``stream`` over the two inputs into ``output``, which a path
    gets only once the run (and ``check`` of the stream, if given) passed;
    closes the inputs. The bytes written."""
    try:
        out = _Output(output, inputs)
        size = 0

        def sink(data: memoryview) -> None:
            nonlocal size
            out.write(data)
            size += len(data)

        try:
            _run(stream, first, second, sink)
            if check is not None:
                check(stream)
            out.commit()
        except BaseException:
            out.discard()
            raise
        return size
    finally:
        first.close()
        second.close()


def make_file(original: Source, updated: Source, patch: Source) -> int:
    """Writes the patch from the file ``original`` to ``updated`` to ``patch``,
    streamed in constant memory; returns the patch's size.

    Each argument is a path or a binary file object. A path ``patch`` is
    replaced only by a complete patch, flushed (never when it names one of
    the inputs); after a failure it is as it was. A file object gets the
    bytes as they are made: after a failure, those written so far.
    """
    _check_files((original, "original", "read"), (updated, "updated", "read"), (patch, "patch", "write"))
    return _stream_file(
        _native.Stream(maker=True),
        _Blocks(updated, "updated"),
        _Blocks(original, "original"),
        patch,
        [original, updated],
    )


def apply_file(original: Source, patch: Source, output: Source, *, force: bool = False) -> int:
    """Writes ``patch`` applied to the file ``original`` to ``output``,
    streamed in constant memory, with :func:`apply`'s checks; returns the
    result's size.

    A path ``output`` is replaced only by a complete result that passed
    every check, flushed; after a failure it is as it was. A file object
    gets the result as it is made: after a failure (a broken rule, or an
    origin refused at the end), the bytes written so far, which are not a
    valid result.
    """
    _check_files((original, "original", "read"), (patch, "patch", "read"), (output, "output", "write"))

    def origin(stream) -> None:  # type: ignore[no-untyped-def]
        _, _, first, any_changed = stream.outcome()
        if first != _NONE and not force:
            raise _refused_origin(first, bool(any_changed))

    return _stream_file(
        _native.Stream(),
        _Blocks(patch, "patch"),
        _Blocks(original, "original"),
        output,
        [original, patch],
        origin,
    )


def manifest(
    original: Union[Buffer, Path], updated: Union[Buffer, Path], patch: Union[Buffer, Path]
) -> bytes:
    """The sealed manifest of the three, byte for byte what
    ``deltawright-apply --check --seal MANIFEST UPDATED PATCH ORIGINAL``
    writes: their sizes and SHA-256 digests, once the patch applied to the
    original is checked to give the updated image (as ``--check``: no origin
    check). Each argument is bytes-like or a path.

    Raises :class:`PatchError` for a broken rule and :class:`ValueError`
    when the result is not the updated image.
    """
    p, o, u = _Blocks(patch, "patch"), _Blocks(original, "original"), _Blocks(updated, "updated")
    state = {"at": 0, "differs": None, "longer": None}

    def compare(data: memoryview) -> None:
        at = state["at"]
        while len(data) and state["differs"] is None and state["longer"] is None:
            if not len(u.view) and not u.refill():
                state["longer"] = at
                break
            n = min(len(data), len(u.view))
            if data[:n] != u.view[:n]:
                state["differs"] = at + next(i for i in range(n) if data[i] != u.view[i])
                break
            u.consume(n)
            data = data[n:]
            at += n
        state["at"] = at

    try:
        _run(_native.Stream(), p, o, compare)
        differs, longer = state["differs"], state["longer"]
        if differs is None and longer is None and (len(u.view) or u.refill()):
            raise ValueError(
                f"the result ends at byte {state['at']}, before the end of the updated file"
            )
        if differs is not None:
            raise ValueError(f"the patch applied to the original differs from the updated file at byte {differs}")
        if longer is not None and o.size <= longer:
            raise ValueError(f"the result goes on past the end of the updated file at byte {longer}")
        while len(u.view) or u.refill():  # the updated file hashed whole
            u.consume(len(u.view))
    finally:
        p.close()
        o.close()
        u.close()
    lines = ["deltawright-manifest 1", "format DLT40"]
    for name, blocks in (("original", o), ("updated", u), ("patch", p)):
        lines.append(f"{name}-size {blocks.size}")
        lines.append(f"{name}-sha256 {blocks.hash.hexdigest()}")
    return ("\n".join(lines) + "\n").encode("ascii")
