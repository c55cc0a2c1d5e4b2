"""`zelkio amend`: metadata keys set or dropped by appending an amendment."""

from __future__ import annotations

import argparse
import json
import re
from typing import Any

from .. import saving
from ._common import refuse_cache

# A decimal integer as `amend` reads it: no sign but minus, no leading zeros (so "007" stays text).
DECIMAL = re.compile(r"-?(0|[1-9][0-9]*)")
U64_MAX = 2**64 - 1


def add(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "amend",
        help="set metadata keys by appending an amendment",
        description="Sets metadata keys of a ZELK file by appending an amendment; "
        "no byte already in the file changes. Keys set by earlier "
        "amendments are kept.",
    )
    command.add_argument("file", metavar="FILE")
    command.add_argument(
        "assignments",
        nargs="*",
        metavar="KEY=VALUE",
        help="a decimal integer VALUE is stored as an integer, anything else as text",
    )
    values = command.add_mutually_exclusive_group()
    values.add_argument("--text", action="store_true", help="store every VALUE as text")
    values.add_argument(
        "--json",
        action="store_true",
        help="read every VALUE as JSON: numbers, true/false, strings, lists; an object is stored as its JSON text",
    )
    command.add_argument(
        "--unset",
        action="append",
        default=[],
        metavar="KEY",
        help="drop KEY from the amendment (a key saved with the file can be changed but not removed)",
    )
    command.set_defaults(run=run, parser=command)


def run(args: argparse.Namespace) -> None:
    if not args.assignments and not args.unset:
        args.parser.error("the following arguments are required: KEY=VALUE (or --unset KEY)")
    metadata = {}
    for assignment in args.assignments:
        key, equals, text = assignment.partition("=")
        if not equals or not key:
            args.parser.error(f"argument KEY=VALUE: {assignment!r} is not KEY=VALUE")
        if args.text:
            metadata[key] = text
        elif args.json:
            metadata[key] = _json_value(args.parser, key, text)
        else:
            metadata[key] = _value(args.parser, key, text)
    refuse_cache(args.file, "amend")
    try:
        generation = saving.amend(args.file, metadata, drop=args.unset)
    except TypeError as error:  # a value the metadata cannot hold, such as a list of mixed kinds
        args.parser.error(f"argument KEY=VALUE: {error}")
    changes = [f"sets {', '.join(metadata)}"] if metadata else []
    changes += [f"drops {', '.join(args.unset)}"] if args.unset else []
    print(f"{args.file}: amendment generation {generation} {' and '.join(changes)}")


def _json_value(parser: argparse.ArgumentParser, key: str, text: str) -> Any:
    """`text` read as JSON, as a value the metadata can hold: an object as its JSON text."""
    try:
        value = json.loads(text)
    except ValueError:
        parser.error(f"argument KEY=VALUE: {key}: {text!r} is not a JSON value (quote text: '\"...\"')")
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    if value is None:
        parser.error(f"argument KEY=VALUE: {key}: null has no metadata type")
    return value


def _value(parser: argparse.ArgumentParser, key: str, text: str) -> int | str:
    """`text` as an int when it is a decimal integer, else as it stands."""
    if not DECIMAL.fullmatch(text):
        return text
    value = int(text)
    if not 0 <= value <= U64_MAX:
        parser.error(
            f"argument KEY=VALUE: {key}: {text} is outside the integers a file can hold "
            "(0 to 2**64 - 1); use --text to store it as text"
        )
    return value
