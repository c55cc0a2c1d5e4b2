"""`zelkio verify`: every tensor of ZELK files (or entry of ZELKKV caches) decoded and checked, or
with --signature a file's signature, chain and payloads."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any

from .. import _durable, _remote
from ..errors import FormatError
from ..progress import reporter
from ._common import FILE_ERRORS, add_storage_option, is_kv, json_text, message, plural, report, storage_options
from .info import entry_row, tensor_row, totals

EMBEDDED = ""  # --signature without a file: the signature embedded in the model


def add(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "verify",
        help="decode every tensor, checking checksums and zstd frames",
        description="Decodes every tensor of each ZELK file (or entry of a ZELKKV cache) "
        "through small reused buffers, checking every checksum and zstd frame in memory that "
        "stays bounded whatever the file's size; stops at a file's first fault and goes on with "
        "the next file. Prints one line per file; the exit status is 1 when any file failed.",
    )
    command.add_argument("files", nargs="+", metavar="FILE")
    command.add_argument("--strict", action="store_true", help="fail a file that has payloads without checksum")
    command.add_argument("--quiet", action="store_true", help="no progress bar")
    command.add_argument(
        "--json",
        action="store_true",
        help="print a JSON list with one object per file (path, ok, error or counts, sizes, seconds); "
        "with --signature, the verdict as a JSON object",
    )
    command.add_argument(
        "--signature",
        nargs="?",
        const=EMBEDDED,
        metavar="SIG",
        help="instead check the signature of FILE in SIG (written by sign; without SIG, the one embedded in "
        "FILE): certificate chain and policy, the signed statement, the header and every payload's SHA-256",
    )
    command.add_argument("--roots", metavar="ROOTS.pem", help="trusted root certificates (with --signature)")
    command.add_argument(
        "--intermediates", metavar="PEM", help="intermediate certificates besides those the signature carries"
    )
    command.add_argument(
        "--allow-amendments",
        action="store_true",
        help="with --signature: accept metadata changed by amendments after signing (listed, not covered); "
        "without it such a file is not trusted",
    )
    add_storage_option(command)
    command.set_defaults(run=run, file=None, parser=command)


def run(args: argparse.Namespace) -> int:
    """Verifies each file in turn: its summary line on standard output, or its fault on standard
    error (with --json, one JSON list of every file's result); returns 1 when any file failed."""
    if args.signature is not None:
        if len(args.files) != 1 or args.roots is None:
            args.parser.error("--signature checks one FILE and needs --roots")
        args.file = args.files[0]
        return _verify_signature(args)
    if args.roots is not None or args.intermediates is not None or args.allow_amendments:
        args.parser.error("--roots, --intermediates and --allow-amendments go with --signature")
    settings = storage_options(args, args.files)
    failed = False
    results = []
    for path in args.files:
        try:
            result = _verify_file(path, args.strict, not args.quiet and not args.json, settings)
        except FILE_ERRORS as error:
            failed = True
            if not args.json:
                report(error, path)
                continue
            result = {"path": path, "ok": False, "error": message(error, path)}
        if args.json:
            results.append(result)
        else:
            print(_verify_line(result))
            sys.stdout.flush()
    if args.json:
        print(json_text(results))
    return 1 if failed else 0


def _verify_file(path: str, strict: bool, progress: bool, settings: dict[str, str] | None = None) -> dict[str, Any]:
    """The result of verifying the file at `path` (reached with storage options `settings` when
    remote): its counts, sizes, seconds and notes."""
    if _remote.is_remote(path):
        kind, (rows, elapsed, notes) = "zelk", _verify_zelk(None, path, None, progress, settings)
        path = _remote.display_name(path)
    else:
        with _durable.open_regular(path) as file:
            fd = file.fileno()
            size = os.fstat(fd).st_size
            kind, verify_payloads = ("zelkkv", _verify_kv) if is_kv(fd) else ("zelk", _verify_zelk)
            rows, elapsed, notes = verify_payloads(fd, path, size, progress)
    noun = "entry" if kind == "zelkkv" else "tensor"
    counted = totals(noun, rows)
    unchecked = sum(1 for row in rows if "none" in row["checksum_type"].split("/"))
    if strict and unchecked:
        nouns = "entries" if noun == "entry" else None
        raise FormatError(f"{path}: {plural(unchecked, noun, nouns)} without checksum (--strict)")
    return {
        "path": path,
        "ok": True,
        "format": kind,
        "count": len(rows),
        "logical_bytes": counted["logical_bytes"],
        "stored_bytes": counted["stored_bytes"],
        "seconds": round(elapsed, 6),
        "without_checksum": unchecked,
        "header_digest": "no header digest" not in notes if kind == "zelk" else None,
        "notes": notes,
    }


def _verify_line(result: dict[str, Any]) -> str:
    noun, nouns = ("entry", "entries") if result["format"] == "zelkkv" else ("tensor", None)
    elapsed = result["seconds"]
    rate = f", {result['logical_bytes'] / elapsed / 1e6:,.0f} MB/s" if elapsed > 0 else ""
    unchecked = result["without_checksum"]
    notes = [*result["notes"], f"{unchecked:,} without checksum" if unchecked else None]
    return (
        f"{result['path']}: OK, {plural(result['count'], noun, nouns)}, {result['logical_bytes']:,} bytes "
        f"({result['stored_bytes']:,} stored) decoded in {elapsed:.3f} s{rate}"
        + "".join(f"; {note}" for note in notes if note)
    )


def _verify_zelk(
    fd: int | None, path: str, size: int | None, progress: bool, settings: dict[str, str] | None = None
) -> tuple[list, float, list[str]]:
    """Checks the file's end and header digest, then decodes and verifies every tensor in bounded
    memory on every CPU; returns (rows, decode seconds, notes)."""
    from ..file import ZelkFile

    with ZelkFile(path, whole=True, storage_options=settings) as file:
        notes = [] if file.info["header_digest_checked"] else ["no header digest"]
        records = file.records
        rows = [tensor_row(record) for record in records]
        start = time.perf_counter()
        with reporter(progress, sum(record.logical_nbytes for record in records), file.path) as advance:
            file.verify(advance=advance)
    return rows, time.perf_counter() - start, notes


def _verify_kv(fd: int, path: str, size: int, progress: bool) -> tuple[list, float, list[str]]:
    """The same for the entries of a ZELKKV cache (small: no progress bar), verified in place."""
    from .. import _native
    from .. import kv as caches

    kv = _native.parse_kv_fd(fd, path, size)
    notes = [] if caches.check_directory_digest(fd, path, kv) else ["no directory digest"]
    rows = [entry_row(entry) for entry in kv["entries"]]
    start = time.perf_counter()
    _native.load_kv_entries(fd, path, kv["payload_offset"], kv["entries"], None, os.cpu_count() or 1)
    return rows, time.perf_counter() - start, notes


def _verify_signature(args: argparse.Namespace) -> int | None:
    """Prints the verdict on the signature of args.file; a verdict other than trusted is one line
    on standard error and exit status 1."""
    from .. import signing

    path = args.file
    start = time.perf_counter()
    verdict = signing.verify_signature(
        path, args.signature or None, args.roots, args.intermediates, allow_amendments=args.allow_amendments
    )
    elapsed = time.perf_counter() - start
    if args.json:
        print(json_text({"path": path, **verdict, "seconds": round(elapsed, 6)}))
        return 0 if verdict["trusted"] else 1
    if not verdict["trusted"]:
        raise RuntimeError(f"{path}: signature not trusted ({verdict['risk']}): {_verdict_reason(verdict)}")
    print(
        f"{path}: signature trusted, signed by {verdict['subject']} (issued by {verdict['issuer']}, valid until "
        f"{verdict['not_after']}); header and every payload match the signed statement, checked in {elapsed:.3f} s"
    )
    if verdict["uncovered_amendment"] is not None:
        print(
            f"{path}: amendment generation {verdict['uncovered_amendment']} was made after signing; "
            f"the metadata it changed is not covered by the signature: {', '.join(verdict['amended_keys'])}"
        )


def _verdict_reason(verdict: dict[str, Any]) -> str:
    """The reason of a verdict other than trusted, the one its risk label names."""
    if not verdict["signature_valid"] and verdict["signature_error"]:
        return verdict["signature_error"]
    return verdict.get("certificate_policy_error") or verdict["chain_error"] or verdict["signature_error"]
