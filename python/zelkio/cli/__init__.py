"""The `zelkio` command: `info`, `verify`, `amend`, `sign`, `repair`, `convert` and `bench` on ZELK
files (`info` and `verify` also on ZELKKV caches; `convert` also from safetensors models), one
module each.

`main(argv)` returns the exit status: 0, or 1 after one line on standard error when a file is
missing, not a container or damaged (for `verify`, when any of its files is); argparse exits with
2 on bad arguments.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from .. import __version__
from . import amend, bench, convert, info, repair, sign, verify
from ._common import FILE_ERRORS, printable, report

# The modules that bring numpy in (file, signing, reading) are imported by the commands that use
# them: `convert` then starts in a few hundredths of a second instead of a few tenths.
COMMANDS = (info, verify, amend, sign, repair, convert, bench)  # in the order `--help` lists them


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command line (default: sys.argv[1:]); returns the exit status."""
    parser = _parser()
    args, extras = parser.parse_known_args(argv)
    if extras and getattr(args, "run", None) is amend.run and not any(extra.startswith("-") for extra in extras):
        args.assignments += extras  # KEY=VALUE after an option: `amend FILE --json a=1`
    elif extras:
        # Told by the command's own parser, so the usage shown is that of the command mistyped.
        args.parser.error(f"unrecognized arguments: {' '.join(extras)}")
    try:
        status = args.run(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`zelkio info model.zelk | head`): stop quietly, and keep the
        # interpreter's last flush from failing again on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except FILE_ERRORS as error:
        report(error, args.file)
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # a fault of this program: still one line, no traceback
        print(printable(f"zelkio: {args.file}: internal error: {type(error).__name__}: {error}"), file=sys.stderr)
        return 1
    return status or 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zelkio", description="Convert models to and from ZELK files; inspect, verify and amend them."
    )
    parser.add_argument("--version", action="version", version=f"zelkio {__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    for command in COMMANDS:
        command.add(commands)
    return parser
