"""The `zelkio` command: `info`, `verify`, `amend`, `repair`, `convert` and `bench` on ZELK files (`info` and
`verify` also on ZELKKV caches; `convert` also from safetensors models).

`main(argv)` returns the exit status: 0, or 1 after one line on standard error when a file is
missing, not a container or damaged (for `verify`, when any of its files is); argparse exits with
2 on bad arguments.
"""

import argparse
import json
import math
import os
import re
import sys
import time
import unicodedata
from collections import Counter

from . import __version__, _durable, _remote, convert, saving
from ._format import (
    BYTE_SHUFFLED,
    CHECKSUM_TYPES,
    CODEC_ZSTD,
    HEADER_DIGEST_KEY,
    INTEGRITY_KEYS,
    SIGNATURE_KEY,
    ChunkRecord,
    TensorRecord,
    without_integrity_keys,
)
from .errors import DamagedAmendmentError, FileRequestError, FormatError, TornAmendmentError
from .progress import reporter

# The modules that bring numpy in (zelk, signing, file) are imported by the commands that use
# them: `convert` then starts in a few hundredths of a second instead of a few tenths.
KV_MAGIC = b"ZLKV"
CODEC_NAMES = {0: "raw", CODEC_ZSTD: "zstd"}
CHECKSUM_NAMES = {number: name or "none" for name, number in CHECKSUM_TYPES.items()}
# A decimal integer as `amend` reads it: no sign but minus, no leading zeros (so "007" stays text).
DECIMAL = re.compile(r"-?(0|[1-9][0-9]*)")
U64_MAX = 2**64 - 1
MAX_LEVEL = 22  # zstd's highest level
EMBEDDED = ""  # --signature without a file: the signature embedded in the model
ALGORITHMS = ("sha256-rsa-pss", "sha256-rsa-pkcs1", "sha256-ecdsa")
LONG_VALUE = 72  # metadata values longer than this are cut short in text output
# Metadata values are shown with at most this many items per array, nesting levels and items in
# all, so a hostile file costs bounded time and output.
SHOWN_ITEMS, SHOWN_DEPTH, SHOWN_TOTAL = 1000, 32, 100_000
# Characters that a terminal may act on (controls, bidirectional overrides, line separators).
UNPRINTABLE_CATEGORIES = {"Cc", "Cf", "Zl", "Zp"}
# Errors that mean "this file cannot be read or is not sound", as opposed to a fault of this program.
FILE_ERRORS = (OSError, RuntimeError, UnicodeDecodeError, MemoryError, ValueError)


def main(argv=None):
    """Runs one command line (default: sys.argv[1:]); returns the exit status."""
    parser = _parser()
    args, extras = parser.parse_known_args(argv)
    if extras and getattr(args, "run", None) is _amend and not any(extra.startswith("-") for extra in extras):
        args.assignments += extras  # KEY=VALUE after an option: `amend FILE --json a=1`
    elif extras:
        parser.error(f"unrecognized arguments: {' '.join(extras)}")
    try:
        status = args.run(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`zelkio info model.zelk | head`): stop quietly, and keep the
        # interpreter's last flush from failing again on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except FILE_ERRORS as error:
        _report(error, args.file)
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # a fault of this program: still one line, no traceback
        print(_printable(f"zelkio: {args.file}: internal error: {type(error).__name__}: {error}"), file=sys.stderr)
        return 1
    return status or 0


def _report(error, path):
    """Prints the one line reported for `error` met while working on `path`."""
    message = _message(error, path)
    if isinstance(error, TornAmendmentError):
        message += f" (`zelkio repair {path}` cuts it off; the amendment before it takes effect again)"
    elif isinstance(error, DamagedAmendmentError):
        message += (
            f" (`zelkio repair --force {path}` cuts it off, and with it every amendment after the last whole one)"
        )
    print(_printable(f"zelkio: {message}"), file=sys.stderr)


def _printable(text):
    """`text` with every character a terminal could act on written as an escape (\\x1b, \\u202e)."""
    return "".join(_escape(char) if unicodedata.category(char) in UNPRINTABLE_CATEGORIES else char for char in text)


def _escape(char):
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _json_text(value):
    """JSON of `value` whose strings show control characters escaped (json itself leaves DEL,
    C1 controls and bidirectional overrides as they are)."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    return "".join(
        f"\\u{ord(char):04x}" if unicodedata.category(char) in UNPRINTABLE_CATEGORIES and char != "\n" else char
        for char in text
    )


def _bounded(value):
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


def _parser():
    parser = argparse.ArgumentParser(
        prog="zelkio", description="Convert models to and from ZELK files; inspect, verify and amend them."
    )
    parser.add_argument("--version", action="version", version=f"zelkio {__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    info = commands.add_parser(
        "info",
        help="header, metadata and tensor table of a ZELK or ZELKKV file",
        description="Shows a ZELK file's layout, metadata (amendment merged in) and "
        "tensors, or a ZELKKV cache's metadata and entries.",
    )
    info.add_argument("file", metavar="FILE")
    info.add_argument("--json", action="store_true", help="print the same as JSON (checksums as hex)")
    info.set_defaults(run=_info)

    verify = commands.add_parser(
        "verify",
        help="decode every tensor, checking checksums and zstd frames",
        description="Decodes every tensor of each ZELK file (or entry of a ZELKKV cache) "
        "into one scratch buffer the size of the largest, which checks "
        "every checksum and zstd frame; stops at a file's first fault and goes on with "
        "the next file. Prints one line per file; the exit status is 1 when any file failed.",
    )
    verify.add_argument("files", nargs="+", metavar="FILE")
    verify.add_argument("--strict", action="store_true", help="fail a file that has payloads without checksum")
    verify.add_argument("--quiet", action="store_true", help="no progress bar")
    verify.add_argument(
        "--json",
        action="store_true",
        help="print a JSON list with one object per file (path, ok, error or counts, sizes, seconds); "
        "with --signature, the verdict as a JSON object",
    )
    verify.add_argument(
        "--signature",
        nargs="?",
        const=EMBEDDED,
        metavar="SIG",
        help="instead check the signature of FILE in SIG (written by sign; without SIG, the one embedded in "
        "FILE): certificate chain and policy, the signed statement, the header and every payload's SHA-256",
    )
    verify.add_argument("--roots", metavar="ROOTS.pem", help="trusted root certificates (with --signature)")
    verify.add_argument(
        "--intermediates", metavar="PEM", help="intermediate certificates besides those the signature carries"
    )
    verify.add_argument(
        "--allow-amendments",
        action="store_true",
        help="with --signature: accept metadata changed by amendments after signing (listed, not covered); "
        "without it such a file is not trusted",
    )
    verify.set_defaults(run=_verify, file=None, parser=verify)

    amend = commands.add_parser(
        "amend",
        help="set metadata keys by appending an amendment",
        description="Sets metadata keys of a ZELK file by appending an amendment; "
        "no byte already in the file changes. Keys set by earlier "
        "amendments are kept.",
    )
    amend.add_argument("file", metavar="FILE")
    amend.add_argument(
        "assignments",
        nargs="*",
        metavar="KEY=VALUE",
        help="a decimal integer VALUE is stored as an integer, anything else as text",
    )
    values = amend.add_mutually_exclusive_group()
    values.add_argument("--text", action="store_true", help="store every VALUE as text")
    values.add_argument(
        "--json",
        action="store_true",
        help="read every VALUE as JSON: numbers, true/false, strings, lists; an object is stored as its JSON text",
    )
    amend.add_argument(
        "--unset",
        action="append",
        default=[],
        metavar="KEY",
        help="drop KEY from the amendment (a key saved with the file can be changed but not removed)",
    )
    amend.set_defaults(run=_amend, parser=amend)
    _add_sign(commands)

    repair = commands.add_parser(
        "repair",
        help="cut a torn amendment off a ZELK file",
        description="Cuts off the bytes an amendment left when it was cut short (a crash, a full disk), "
        "so the newest complete amendment takes effect again. Changes nothing in a file that ends "
        "as it should. A damaged amendment (whole, but failing its checks) is left alone unless "
        "--force, which cuts it off with everything after the last whole amendment.",
    )
    repair.add_argument("file", metavar="FILE")
    repair.add_argument("--force", action="store_true", help="also cut a damaged amendment off (says what it discards)")
    repair.set_defaults(run=_repair)
    _add_convert(commands)
    _add_bench(commands)
    return parser


def _message(error, path):
    """The one line reported for `error` met while working on `path`."""
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.filename}: {error.strerror}"
    if isinstance(error, RuntimeError | FileRequestError):
        return str(error)  # the module's messages start with the path already
    return f"{path}: {error or type(error).__name__}"


# ----- info -----------------------------------------------------------------------------------------------------


def _info(args):
    if _remote.is_remote(args.file):
        summary = _zelk_summary(None, _remote.display_name(args.file), None, args.file)
    else:
        with _durable.open_regular(args.file) as file:
            fd = file.fileno()
            summary = (_kv_summary if _is_kv(fd) else _zelk_summary)(fd, args.file, os.fstat(fd).st_size)
    summary["metadata"] = {key: _bounded(value) for key, value in summary["metadata"].items()}
    if args.json:
        print(_json_text(summary))
    else:
        _print_summary(summary)


def _is_kv(fd):
    """Whether the open file starts as a ZELKKV cache; anything else is read as ZELK, whose parser
    then says what is wrong with it."""
    return os.pread(fd, len(KV_MAGIC), 0) == KV_MAGIC


def _zelk_summary(fd, path, size, location=None):
    """The summary of the ZELK file at `path`, or of the remote object at `location` (`size` None)."""
    from .file import ZelkFile

    with ZelkFile(location or path, warn=False) as file:
        info, tail = file.info, file.tail["description"] or None
        size = file.tail["file_size"] if size is None else size
        keys = list(file.amendment())
    overlay = info["footer_overlay"]
    amendment = None
    if overlay["present"]:
        shown = [key for key in keys if key not in INTEGRITY_KEYS]
        # An amendment that only records the header digest or a signature is no user's change.
        if shown or not keys:
            amendment = {"generation": overlay["generation"], "keys": shown}
    tensors = [_tensor_row(TensorRecord._make(record)) for record in info["tensor_records"]]
    return {
        "file": path,
        "format": "ZELK",
        "version": info["version"],
        "file_size": size,
        "data_start": info["header_length"],
        **_totals("tensor", tensors),
        **_parameters(tensors),
        "segments": info["segments"],
        "moe_experts": info["moe_experts"],
        "amendment": amendment,
        "tail": tail,
        "header_sha256": info["metadata"].get(HEADER_DIGEST_KEY),
        "signature_embedded": SIGNATURE_KEY in info["metadata"],
        "metadata": without_integrity_keys(info["metadata"]),
        "tensors": tensors,
    }


def _parameters(rows):
    """The element count of all tensors, and per dtype (in order of first use) its tensors and elements."""
    dtypes = {}
    for row in rows:
        count = math.prod(row["shape"])
        tally = dtypes.setdefault(row["dtype"], {"tensors": 0, "parameters": 0})
        tally["tensors"] += 1
        tally["parameters"] += count
    return {"parameters": sum(tally["parameters"] for tally in dtypes.values()), "dtypes": dtypes}


def _kv_summary(fd, path, size):
    from . import _native

    kv = _native.parse_kv_fd(fd, path, size)
    entries = [_entry_row(entry) for entry in kv["entries"]]
    return {
        "file": path,
        "format": "ZELKKV",
        "version": kv["version"],
        "file_size": size,
        "data_start": kv["payload_offset"],
        **_totals("entry", entries),
        "metadata": kv["metadata"],
        "entries": entries,
    }


def _totals(noun, rows):
    logical = sum(row["logical_bytes"] for row in rows)
    stored = sum(row["stored_bytes"] for row in rows)
    return {
        f"{noun}_count": len(rows),
        "logical_bytes": logical,
        "stored_bytes": stored,
        "ratio": round(stored / logical, 4) if logical else None,
    }


def _tensor_row(record):
    """What `info` shows of one tensor; a chunked tensor's bytes, codecs and checksums are its chunks'."""
    row = {
        "name": record.name,
        "dtype": record.dtype,
        "shape": record.shape,
        "stored_bytes": record.stored_nbytes,
        "logical_bytes": record.logical_nbytes,
    }
    if record.storage_format == "chunked_raw_dense":
        chunks = [ChunkRecord._make(chunk) for chunk in record.chunks]
        row["stored_bytes"] = sum(chunk.stored_size for chunk in chunks)
        row["codec"] = _distinct(_codec_name(chunk.codec, chunk.flags, record.shuffle_elem_size) for chunk in chunks)
        row["checksum_type"] = _distinct(_checksum_name(chunk.checksum_type) for chunk in chunks)
        row["checksum"] = None
        row["chunks"] = len(chunks)
        return row
    row["codec"] = _codec_name(record.compression_codec, record.tensor_flags, record.shuffle_elem_size)
    row["checksum_type"] = _checksum_name(record.checksum_type)
    row["checksum"] = _checksum_hex(record.checksum_type, record.checksum)
    return row


def _entry_row(entry):
    return {
        "name": entry["name"],
        "layer_id": entry["layer_id"],
        "kv_role": entry["kv_role"],
        "sequence_id": entry["sequence_id"],
        "token_start": entry["token_start"],
        "token_count": entry["token_count"],
        "dtype": entry["dtype"],
        "shape": entry["shape"],
        "stored_bytes": entry["stored_nbytes"],
        "logical_bytes": entry["logical_nbytes"],
        "codec": _codec_name(entry["codec"], entry["flags"], entry["shuffle_elem_size"]),
        "checksum_type": _checksum_name(entry["checksum_type"]),
        "checksum": _checksum_hex(entry["checksum_type"], entry["checksum"]),
    }


def _codec_name(codec, flags, shuffle_elem_size):
    name = CODEC_NAMES.get(codec, f"codec-{codec}")
    return name + (f"+shuffle{shuffle_elem_size}" if flags & BYTE_SHUFFLED else "")


def _checksum_name(checksum_type):
    return CHECKSUM_NAMES.get(checksum_type, f"type-{checksum_type}")


def _checksum_hex(checksum_type, field):
    """The checksum as it is usually written: a CRC-32 as its 8 hex digits, a SHA-256 digest whole."""
    if checksum_type == CHECKSUM_TYPES["crc32"]:
        return f"{int.from_bytes(field[:4], 'little'):08x}"
    if checksum_type == CHECKSUM_TYPES["sha256"]:
        return field.hex()
    return None


def _distinct(names):
    return "/".join(dict.fromkeys(names)) or "-"


def _print_summary(summary):
    zelk_file = summary["format"] == "ZELK"
    ratio = f" ({summary['ratio']:.3f} of logical)" if summary["ratio"] is not None else ""
    lines = [
        f"{summary['file']}: {summary['format']} version {summary['version']}",
        f"  file size      {summary['file_size']:,} bytes",
        f"  data start     {summary['data_start']:,}",
        f"  tensors        {summary['tensor_count']:,}"
        if zelk_file
        else f"  entries        {summary['entry_count']:,}",
        f"  logical bytes  {summary['logical_bytes']:,}",
        f"  stored bytes   {summary['stored_bytes']:,}{ratio}",
    ]
    if zelk_file:
        lines += _layout_lines(summary)
        amendment = summary["amendment"]
        lines.append(
            "  amendment      "
            + (
                f"generation {amendment['generation']}, sets {', '.join(amendment['keys']) or 'no new values'}"
                if amendment
                else "none"
            )
        )
        lines.append("  header digest  " + ("recorded" if summary["header_sha256"] else "none"))
        if summary["signature_embedded"]:
            lines.append("  signature      embedded")
        if summary["tail"]:
            lines.append(f"  end of file    {summary['tail']}; `zelkio repair` cuts a torn amendment off")
    metadata = summary["metadata"]
    lines.append(f"metadata ({_plural(len(metadata), 'key')})" + (":" if metadata else ""))
    lines += [f"  {key} = {_short(value)}" for key, value in metadata.items()]
    if zelk_file and summary["tensors"]:
        lines.append("tensors:")
        lines += _table(
            summary["tensors"],
            [
                ("name", "name"),
                ("dtype", "dtype"),
                ("shape", _shape),
                ("stored", "stored_bytes"),
                ("logical", "logical_bytes"),
                ("codec", _tensor_codec),
                ("checksum", "checksum_type"),
            ],
        )
    elif not zelk_file and summary["entries"]:
        lines.append("entries:")
        lines += _table(
            summary["entries"],
            [
                ("name", "name"),
                ("layer", "layer_id"),
                ("role", "kv_role"),
                ("sequence", "sequence_id"),
                ("tokens", _tokens),
                ("dtype", "dtype"),
                ("shape", _shape),
                ("stored", "stored_bytes"),
                ("logical", "logical_bytes"),
                ("codec", "codec"),
                ("checksum", "checksum_type"),
            ],
        )
    print("\n".join(_printable(line) for line in lines))


def _layout_lines(summary):
    """The parameter count, dtype histogram, segments and MoE experts of a ZELK summary, as text."""
    dtypes = "; ".join(
        f"{dtype}: {_plural(tally['tensors'], 'tensor')}, {_plural(tally['parameters'], 'parameter')}"
        for dtype, tally in summary["dtypes"].items()
    )
    lines = [f"  parameters     {summary['parameters']:,}", f"  dtypes         {dtypes or 'none'}"]
    segments = summary["segments"]
    kinds = ", ".join(f"kind {kind} x{count}" for kind, count in Counter(s["kind"] for s in segments).items())
    lines.append(f"  segments       {len(segments):,} ({kinds})" if segments else "  segments       none")
    experts = summary["moe_experts"]
    if experts:
        distinct = {(e["layer_id"], e["expert_id"]) for e in experts}
        layers = {e["layer_id"] for e in experts}
        lines.append(
            f"  MoE experts    {_plural(len(distinct), 'expert')} in {_plural(len(layers), 'layer')} "
            f"({_plural(len(experts), 'tensor')})"
        )
    else:
        lines.append("  MoE experts    none")
    return lines


def _shape(row):
    return "[" + ",".join(map(str, row["shape"])) + "]"


def _tokens(row):
    return f"{row['token_start']}:{row['token_start'] + row['token_count']}"


def _tensor_codec(row):
    return row["codec"] + (f" ({row['chunks']} chunks)" if "chunks" in row else "")


def _table(rows, columns):
    """Lines of an aligned table, indented by two; numbers are right-aligned."""
    cells = [[str(column(row) if callable(column) else row[column]) for _, column in columns] for row in rows]
    numeric = [
        all(isinstance(row[column], int) for row in rows) if isinstance(column, str) else False for _, column in columns
    ]
    widths = [max(len(header), *(len(line[i]) for line in cells)) for i, (header, _) in enumerate(columns)]

    def line(values):
        return (
            "  "
            + "  ".join(
                value.rjust(width) if right else value.ljust(width)
                for value, width, right in zip(values, widths, numeric)
            ).rstrip()
        )

    return [line([header for header, _ in columns])] + [line(values) for values in cells]


def _short(value):
    """A metadata value on one line, as JSON; a long one cut short with its length."""
    text = json.dumps(_bounded(value), ensure_ascii=False)
    if len(text) <= LONG_VALUE:
        return text
    size = _plural(len(value), "item") if isinstance(value, list) else _plural(len(value), "character")
    return f"{text[: LONG_VALUE - 8]}... ({size})"


def _plural(count, noun, nouns=None):
    return f"{count:,} {noun if count == 1 else nouns or noun + 's'}"


# ----- verify ---------------------------------------------------------------------------------------------------


def _verify(args):
    """Verifies each file in turn: its summary line on standard output, or its fault on standard
    error (with --json, one JSON list of every file's result); returns 1 when any file failed."""
    if args.signature is not None:
        if len(args.files) != 1 or args.roots is None:
            args.parser.error("--signature checks one FILE and needs --roots")
        args.file = args.files[0]
        return _verify_signature(args)
    if args.roots is not None or args.intermediates is not None or args.allow_amendments:
        args.parser.error("--roots, --intermediates and --allow-amendments go with --signature")
    failed = False
    results = []
    for path in args.files:
        try:
            result = _verify_file(path, args.strict, not args.quiet and not args.json)
        except FILE_ERRORS as error:
            failed = True
            if not args.json:
                _report(error, path)
                continue
            result = {"path": path, "ok": False, "error": _message(error, path)}
        if args.json:
            results.append(result)
        else:
            print(_verify_line(result))
            sys.stdout.flush()
    if args.json:
        print(_json_text(results))
    return 1 if failed else 0


def _verify_file(path, strict, progress):
    """The result of verifying the file at `path`: its counts, sizes, seconds and notes."""
    if _remote.is_remote(path):
        kind, (rows, elapsed, notes) = "zelk", _verify_zelk(None, path, None, progress)
        path = _remote.display_name(path)
    else:
        with _durable.open_regular(path) as file:
            fd = file.fileno()
            size = os.fstat(fd).st_size
            kind, verify_payloads = ("zelkkv", _verify_kv) if _is_kv(fd) else ("zelk", _verify_zelk)
            rows, elapsed, notes = verify_payloads(fd, path, size, progress)
    noun = "entry" if kind == "zelkkv" else "tensor"
    totals = _totals(noun, rows)
    unchecked = sum(1 for row in rows if "none" in row["checksum_type"].split("/"))
    if strict and unchecked:
        nouns = "entries" if noun == "entry" else None
        raise FormatError(f"{path}: {_plural(unchecked, noun, nouns)} without checksum (--strict)")
    return {
        "path": path,
        "ok": True,
        "format": kind,
        "count": len(rows),
        "logical_bytes": totals["logical_bytes"],
        "stored_bytes": totals["stored_bytes"],
        "seconds": round(elapsed, 6),
        "without_checksum": unchecked,
        "header_digest": "no header digest" not in notes if kind == "zelk" else None,
        "notes": notes,
    }


def _verify_line(result):
    noun, nouns = ("entry", "entries") if result["format"] == "zelkkv" else ("tensor", None)
    elapsed = result["seconds"]
    rate = f", {result['logical_bytes'] / elapsed / 1e6:,.0f} MB/s" if elapsed > 0 else ""
    unchecked = result["without_checksum"]
    notes = [*result["notes"], f"{unchecked:,} without checksum" if unchecked else None]
    return (
        f"{result['path']}: OK, {_plural(result['count'], noun, nouns)}, {result['logical_bytes']:,} bytes "
        f"({result['stored_bytes']:,} stored) decoded in {elapsed:.3f} s{rate}"
        + "".join(f"; {note}" for note in notes if note)
    )


def _verify_zelk(fd, path, size, progress):
    """Checks the file's end and header digest, then decodes and verifies every tensor in bounded
    memory on every CPU; returns (rows, decode seconds, notes)."""
    from .file import ZelkFile

    with ZelkFile(path, whole=True) as file:
        notes = [] if file.info["header_digest_checked"] else ["no header digest"]
        records = file.records
        rows = [_tensor_row(record) for record in records]
        start = time.perf_counter()
        with reporter(progress, sum(record.logical_nbytes for record in records), file.path) as advance:
            file.verify(advance=advance)
    return rows, time.perf_counter() - start, notes


def _verify_kv(fd, path, size, progress):
    """The same for the entries of a ZELKKV cache (small: no progress bar), verified in place."""
    from . import _native
    from . import kv as caches

    kv = _native.parse_kv_fd(fd, path, size)
    notes = [] if caches.check_directory_digest(fd, path, kv) else ["no directory digest"]
    rows = [_entry_row(entry) for entry in kv["entries"]]
    start = time.perf_counter()
    _native.load_kv_entries(fd, path, kv["payload_offset"], kv["entries"], None, os.cpu_count() or 1)
    return rows, time.perf_counter() - start, notes


# ----- signatures -----------------------------------------------------------------------------------------------


def _add_sign(commands):
    command = commands.add_parser(
        "sign",
        help="sign a ZELK file",
        description="Signs a statement naming the header digest, base size, metadata and every payload's "
        "digest kind of a ZELK file whose payloads all carry SHA-256 checksums; writes FILE.sig.",
    )
    command.add_argument("file", metavar="FILE")
    command.add_argument("--key", required=True, metavar="KEY.pem", help="the signer's private key (unencrypted)")
    command.add_argument("--cert", required=True, metavar="LEAF.pem", help="the signer's code-signing certificate")
    command.add_argument("--chain", metavar="INTERMEDIATES.pem", help="certificates between the signer and a root")
    command.add_argument("--algorithm", choices=ALGORITHMS, help="default: sha256-rsa-pss or sha256-ecdsa by key")
    command.add_argument(
        "--rehash", action="store_true", help="first give payloads without SHA-256 one (stored bytes unchanged)"
    )
    command.add_argument("--embed", action="store_true", help="put the signature in an amendment of FILE")
    command.add_argument("--output", metavar="SIG", help="where to write the signature (default: FILE.sig)")
    command.set_defaults(run=_sign)


def _sign(args):
    from . import signing

    written = signing.sign(
        args.file,
        args.key,
        args.cert,
        args.chain,
        algorithm=args.algorithm,
        rehash=args.rehash,
        embed=args.embed,
        output=args.output,
    )
    print(f"{args.file}: signed; signature " + ("embedded in it" if args.embed else f"written to {written}"))


def _verify_signature(args):
    """Prints the verdict on the signature of args.file; a verdict other than trusted is one line
    on standard error and exit status 1."""
    from . import signing

    path = args.file
    start = time.perf_counter()
    verdict = signing.verify_signature(
        path, args.signature or None, args.roots, args.intermediates, allow_amendments=args.allow_amendments
    )
    elapsed = time.perf_counter() - start
    if args.json:
        print(_json_text({"path": path, **verdict, "seconds": round(elapsed, 6)}))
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


def _verdict_reason(verdict):
    """The reason of a verdict other than trusted, the one its risk label names."""
    if not verdict["signature_valid"] and verdict["signature_error"]:
        return verdict["signature_error"]
    return verdict.get("certificate_policy_error") or verdict["chain_error"] or verdict["signature_error"]


# ----- amend ----------------------------------------------------------------------------------------------------


def _amend(args):
    from . import zelk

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
    with _durable.open_regular(args.file) as file:
        if _is_kv(file.fileno()):
            raise FormatError(f"{args.file}: amend works on ZELK files only; this is a ZELKKV cache")
    try:
        generation = zelk.amend(args.file, metadata, drop=args.unset)
    except TypeError as error:  # a value the metadata cannot hold, such as a list of mixed kinds
        args.parser.error(f"argument KEY=VALUE: {error}")
    changes = [f"sets {', '.join(metadata)}"] if metadata else []
    changes += [f"drops {', '.join(args.unset)}"] if args.unset else []
    print(f"{args.file}: amendment generation {generation} {' and '.join(changes)}")


def _json_value(parser, key, text):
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


def _value(parser, key, text):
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


# ----- repair ---------------------------------------------------------------------------------------------------


def _repair(args):
    from . import _native

    with _durable.open_regular(args.file):
        pass  # refuses a FIFO or device before anything waits on it
    size, kept, tail = _native.repair(args.file, args.force)
    generation = tail["generation"]
    in_effect = f"amendment generation {generation} in effect" if generation else "no amendment in effect"
    if size == kept:
        print(_printable(f"{args.file}: nothing to repair ({in_effect})"))
    elif tail["state"] == "torn":
        print(_printable(f"{args.file}: cut off {size - kept:,} bytes of a torn amendment; {in_effect}"))
    else:
        print(_printable(f"{args.file}: cut off {size - kept:,} bytes ({tail['description']}); {in_effect}"))


# ----- convert --------------------------------------------------------------------------------------------------


def _add_convert(commands):
    command = commands.add_parser(
        "convert",
        help="convert a model between ZELK, safetensors and torch checkpoints",
        description="Converts the model SRC into the form DST names: a .zelk file, a .safetensors "
        "file, or safetensors shards (a *.safetensors.index.json, or a folder). SRC is a ZELK file, "
        "a safetensors model (a .safetensors file, a sharded model's *.safetensors.index.json, or "
        "a directory holding either) or a torch checkpoint (.pt, .pth, .bin, a sharded "
        "pytorch_model.bin.index.json, or their directory; read by torch.load(weights_only=True) "
        "only). Tensor bytes are unchanged; metadata and config.json / generation_config.json "
        "travel along. The output replaces DST only once it is whole. The ZELK options apply only "
        "when DST is a ZELK file.",
    )
    command.add_argument("file", metavar="SRC")
    command.add_argument("dst", metavar="DST")
    zelk_options = command.add_argument_group("ZELK output")
    zelk_options.add_argument(
        "--level",
        type=_bounded_int("--level", 0, MAX_LEVEL),
        help=f"zstd level tried on each tensor, 1 to {MAX_LEVEL}; 0 stores every tensor raw (default 3)",
    )
    zelk_options.add_argument("--checksum", choices=["crc32", "sha256", "none"], help="per payload (default crc32)")
    zelk_options.add_argument(
        "--min-ratio",
        type=float,
        metavar="R",
        help=f"keep a compressed tensor only when it is at most R of its raw size (default {saving.DEFAULT_MIN_RATIO})",
    )
    zelk_options.add_argument(
        "--shuffle",
        choices=["auto", "on", "off"],
        help="byte-shuffle compressed payloads by their element size: auto when a sample of the tensor "
        "compresses smaller so (default), on always, off never",
    )
    zelk_options.add_argument(
        "--chunk-bytes",
        type=_bounded_int("--chunk-bytes", 0, None),
        metavar="N",
        help="store tensors above N bytes as chunks of about N bytes, each its own frame and checksum "
        "(default: above 64 MiB in chunks of 16 MiB when compressed or checksummed; 0: never)",
    )
    zelk_options.add_argument(
        "--keep-shards",
        action="store_true",
        help="one ZELK file per safetensors shard, in the folder DST",
    )
    command.add_argument(
        "--shard-bytes",
        type=_bounded_int("--shard-bytes", 1, None),
        metavar="N",
        help="safetensors shards of at most about N bytes (default 5 GB), when DST is an index or a folder",
    )
    command.add_argument("--quiet", action="store_true", help="no progress bar")
    command.set_defaults(run=_convert, parser=command)


def _bounded_int(option, low, high):
    """An argparse type: an int from `low` to `high` (None: no upper bound)."""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
        if value < low or (high is not None and value > high):
            bounds = f"from {low} to {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{value} is out of range: {option} takes {bounds}")
        return value

    return parse


def _convert(args):
    if args.min_ratio is not None and not 0 < args.min_ratio <= 1:
        args.parser.error(f"argument --min-ratio: {args.min_ratio} is not in (0, 1]")
    given = {
        "level": args.level,
        "checksum": args.checksum,
        "min_ratio": args.min_ratio,
        "shuffle": args.shuffle,
        "chunk_bytes": args.chunk_bytes,
        "shard_bytes": args.shard_bytes,
        "keep_shards": args.keep_shards or None,
    }
    given = {name: value for name, value in given.items() if value is not None}
    try:
        target = convert.target_kind(args.dst, args.keep_shards)
    except ValueError as error:
        args.parser.error(str(error))
    unused = convert.inapplicable_options(target, given)
    if unused:
        flags = ", ".join("--" + name.replace("_", "-") for name in unused)
        args.parser.error(f"{flags}: not for {target.replace('-', ' ')} output ({args.dst})")
    if args.shuffle is not None:
        given["shuffle"] = {"auto": "auto", "on": True, "off": False}[args.shuffle]
    start = time.perf_counter()
    written = convert.convert(args.file, args.dst, **given, progress=not args.quiet)
    elapsed = time.perf_counter() - start
    for path in written:
        print(f"{args.file} -> {path}: {_size_line(path)}")
    print(f"converted in {elapsed:.2f} s")


def _size_line(path):
    size = os.path.getsize(path)
    if path.endswith((".json",)):
        return f"{size:,} bytes"
    from .file import ZelkFile

    with open(path, "rb") as file:
        if file.read(len(convert.ZELK_MAGIC)) != convert.ZELK_MAGIC:
            return f"{size:,} bytes"
    with ZelkFile(path, warn=False) as zelk_file:
        totals = _totals("tensor", [_tensor_row(record) for record in zelk_file.records])
    ratio = f" ({totals['ratio']:.3f} of logical)" if totals["ratio"] is not None else ""
    return f"{_plural(totals['tensor_count'], 'tensor')}, {size:,} bytes{ratio}"


# ----- bench ----------------------------------------------------------------------------------------------------


def _add_bench(commands):
    command = commands.add_parser(
        "bench",
        help="load throughput of a ZELK file beside a plain read of it",
        description="Loads every tensor of a ZELK file into memory (decoding and checking it) and "
        "reads the same file's bytes plainly, each ROUNDS times, and prints the best of each "
        "and their ratio: what zelkio gets out of your storage. The first round also warms "
        "the page cache, so later rounds measure memory speed unless the file is larger than "
        "memory.",
    )
    command.add_argument("file", metavar="FILE")
    command.add_argument("--rounds", type=int, default=3, help="runs of each (default 3)")
    command.set_defaults(run=_bench)


PLAIN_READ_BYTES = 64 * 2**20


def _plain_read(path):
    """Reads the whole file in large positional reads into one reused buffer; returns the byte count."""
    buffer = bytearray(PLAIN_READ_BYTES)
    view = memoryview(buffer)
    done = 0
    with open(path, "rb", buffering=0) as file:
        while count := file.readinto(view):
            done += count
    return done


def _bench(args):
    from . import zelk

    with _durable.open_regular(args.file) as file:
        if _is_kv(file.fileno()):
            raise FormatError(f"{args.file}: bench works on ZELK files only; this is a ZELKKV cache")
    file_size = os.path.getsize(args.file)
    load_best = read_best = float("inf")
    tensor_bytes = 0
    for _ in range(max(1, args.rounds)):
        start = time.perf_counter()
        _, tensors = zelk.load(args.file)
        load_best = min(load_best, time.perf_counter() - start)
        tensor_bytes = sum((value[1] if isinstance(value, tuple) else value).nbytes for value in tensors.values())
        del tensors
        start = time.perf_counter()
        _plain_read(args.file)
        read_best = min(read_best, time.perf_counter() - start)
    load_rate = tensor_bytes / load_best / 1e6 if load_best > 0 else float("inf")
    read_rate = file_size / read_best / 1e6 if read_best > 0 else float("inf")
    print(f"{args.file}: {tensor_bytes:,} tensor bytes in a {file_size:,}-byte file, best of {max(1, args.rounds)}")
    print(f"  zelkio load   {load_best:.3f} s, {load_rate:,.0f} MB/s of tensor bytes (decoded and checked)")
    print(f"  plain read    {read_best:.3f} s, {read_rate:,.0f} MB/s of file bytes")
    if read_rate and read_rate != float("inf"):
        print(f"  load / read   {load_rate / read_rate:.2f}")
