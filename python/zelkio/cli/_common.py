"""What every command shares: the one line a failure is reported as, text a terminal shows as
it is, JSON and metadata values as they are printed, and argument types."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import unicodedata
from collections.abc import Callable
from typing import Any

from .. import _durable, _remote
from .._format import KV_MAGIC
from ..errors import DamagedAmendmentError, FileRequestError, FormatError, TornAmendmentError

# Metadata values are shown with at most this many items per array, nesting levels and items in
# all, so a hostile file costs bounded time and output.
SHOWN_ITEMS, SHOWN_DEPTH, SHOWN_TOTAL = 1000, 32, 100_000
# Characters that a terminal may act on (controls, bidirectional overrides, line separators).
UNPRINTABLE_CATEGORIES = {"Cc", "Cf", "Zl", "Zp"}
# Errors that mean "this file cannot be read or is not sound", as opposed to a fault of this program.
FILE_ERRORS = (OSError, RuntimeError, UnicodeDecodeError, MemoryError, ValueError)


def report(error: BaseException, path: str | None) -> None:
    """Prints the one line reported for `error` met while working on `path`."""
    line = message(error, path)
    if isinstance(error, TornAmendmentError):
        line += f" (`zelkio repair {path}` cuts it off; the amendment before it takes effect again)"
    elif isinstance(error, DamagedAmendmentError):
        line += f" (`zelkio repair --force {path}` cuts it off, and with it every amendment after the last whole one)"
    print(printable(f"zelkio: {line}"), file=sys.stderr)


def message(error: BaseException, path: str | None) -> str:
    """The one line reported for `error` met while working on `path`."""
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.filename}: {error.strerror}"
    if isinstance(error, RuntimeError | FileRequestError):
        return str(error)  # the module's messages start with the path already
    # An OSError's reason without the "[Errno N]" its str() puts in front.
    text = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    if path is not None and text.startswith(f"{path}: "):
        return text  # the package's message about this file names it already
    return f"{path}: {text or type(error).__name__}"


def printable(text: str) -> str:
    """`text` with every character a terminal could act on written as an escape (\\x1b, \\u202e)."""
    return "".join(_escape(char) if unicodedata.category(char) in UNPRINTABLE_CATEGORIES else char for char in text)


def _escape(char: str) -> str:
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def json_text(value: Any) -> str:
    """JSON of `value` whose strings show control characters escaped (json itself leaves DEL,
    C1 controls and bidirectional overrides as they are), and whose NaN and infinite floats are
    the strings "NaN", "Infinity" and "-Infinity": JSON has no such numbers, and float() reads
    those strings back."""
    text = json.dumps(_finite(value), indent=2, ensure_ascii=False, allow_nan=False)
    return "".join(
        f"\\u{ord(char):04x}" if unicodedata.category(char) in UNPRINTABLE_CATEGORIES and char != "\n" else char
        for char in text
    )


def _finite(value: Any) -> Any:
    """`value` with every float that is NaN or infinite replaced by its name, as json_text prints it."""
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else "Infinity" if value > 0 else "-Infinity"
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, list | tuple):
        return [_finite(item) for item in value]
    return value


def bounded(value: Any) -> Any:
    """`value` (metadata) as it is shown: arrays cut to SHOWN_ITEMS items (then a note of how many
    more), nesting below SHOWN_DEPTH replaced by a note, and no more than SHOWN_TOTAL items in
    all; built without recursion, so any depth costs bounded work."""
    if not isinstance(value, list):
        return value
    shown, budget = [], SHOWN_TOTAL
    pending = [(value, shown, 1)]
    while pending:
        source, target, depth = pending.pop()
        for index, item in enumerate(source):
            if index == SHOWN_ITEMS or budget == 0:
                target.append(f"... {len(source) - index:,} more items")
                break
            budget -= 1
            if not isinstance(item, list):
                target.append(item)
            elif depth == SHOWN_DEPTH:
                target.append("[... nested deeper]")
            else:
                target.append([])
                pending.append((item, target[-1], depth + 1))
    return shown


def plural(count: int, noun: str, nouns: str | None = None) -> str:
    return f"{count:,} {noun if count == 1 else nouns or noun + 's'}"


def is_kv(fd: int) -> bool:
    """Whether the open file starts as a ZELKKV cache; anything else is read as ZELK, whose parser
    then says what is wrong with it."""
    return os.pread(fd, len(KV_MAGIC), 0) == KV_MAGIC


def refuse_cache(path: str, command: str) -> None:
    """FormatError naming `command` when the file at `path` is a ZELKKV cache, which it does not work
    on; OSError when it is missing or not a regular file (refused before anything waits on a FIFO)."""
    with _durable.open_regular(path) as file:
        if is_kv(file.fileno()):
            raise FormatError(f"{path}: {command} works on ZELK files only; this is a ZELKKV cache")


def add_storage_option(command: argparse.ArgumentParser) -> None:
    """--storage-option KEY=VALUE (repeatable): settings of s3:// and http(s):// locations."""
    command.add_argument(
        "--storage-option",
        action="append",
        default=[],
        dest="storage_options",
        metavar="KEY=VALUE",
        help="a setting for s3:// and http(s):// locations, over the environment's (repeatable); KEY is one of "
        + ", ".join(_remote.OPTIONS)
        + ". Keys on a command line are seen by other users of the machine: prefer the environment or a profile",
    )


def storage_options(args: argparse.Namespace, locations: list[str]) -> dict[str, str]:
    """The --storage-option settings as a mapping; a usage error naming the option, never a value,
    when one is malformed, unknown or a number option's value is not such a number, or when no
    location in `locations` is remote."""
    options = {}
    for item in args.storage_options:
        key, equals, value = item.partition("=")
        if not equals:
            args.parser.error("argument --storage-option: expected KEY=VALUE")
        if key not in _remote.OPTIONS:
            args.parser.error(
                f"argument --storage-option: unknown key {printable(repr(key))}; known: {', '.join(_remote.OPTIONS)}"
            )
        if fault := _remote.number_setting(key, value)[1]:
            args.parser.error(f"argument --storage-option: {key} {fault}")
        options[key] = value
    if options and not any(_remote.is_remote(location) for location in locations):
        args.parser.error("argument --storage-option: applies to s3:// and http(s):// locations only")
    return options


def bounded_int(option: str, low: int, high: int | None) -> Callable[[str], int]:
    """An argparse type: an int from `low` to `high` (None: no upper bound)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
        if value < low or (high is not None and value > high):
            bounds = f"from {low} to {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{value} is out of range: {option} takes {bounds}")
        return value

    return parse
