"""`zelkio repair`: a torn (or, with --force, damaged) amendment cut off a ZELK file."""

from __future__ import annotations

import argparse

from ._common import printable, refuse_cache


def add(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "repair",
        help="cut a torn amendment off a ZELK file",
        description="Cuts off the bytes an amendment left when it was cut short (a crash, a full disk), "
        "so the newest complete amendment takes effect again. Changes nothing in a file that ends "
        "as it should. A damaged amendment (whole, but failing its checks) is left alone unless "
        "--force, which cuts it off with everything after the last whole amendment.",
    )
    command.add_argument("file", metavar="FILE")
    command.add_argument(
        "--force", action="store_true", help="also cut a damaged amendment off (says what it discards)"
    )
    command.set_defaults(run=run, parser=command)


def run(args: argparse.Namespace) -> None:
    from .. import _native

    refuse_cache(args.file, "repair")
    size, kept, tail = _native.repair(args.file, args.force)
    generation = tail["generation"]
    in_effect = f"amendment generation {generation} in effect" if generation else "no amendment in effect"
    if size == kept:
        print(printable(f"{args.file}: nothing to repair ({in_effect})"))
    elif tail["state"] == "torn":
        print(printable(f"{args.file}: cut off {size - kept:,} bytes of a torn amendment; {in_effect}"))
    else:
        print(printable(f"{args.file}: cut off {size - kept:,} bytes ({tail['description']}); {in_effect}"))
