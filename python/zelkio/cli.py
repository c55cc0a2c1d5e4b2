"""The `zelkio` command: `info`, `verify` and `amend` on ZELK files (the first two also on ZELKKV caches).

`main(argv)` returns the exit status: 0, or 1 after one line on standard error when a file is
missing, not a container or damaged; argparse exits with 2 on bad arguments.
"""

import argparse
import contextlib
import json
import os
import re
import sys
import time

import numpy as np

from . import cpp, zelk

KV_MAGIC = b"ZLKV"
CODEC_NAMES = {0: "raw", zelk.ZSTD: "zstd"}
CHECKSUM_NAMES = {number: name or "none" for name, number in zelk.CHECKSUM_TYPES.items()}
# A decimal integer as `amend` reads it: no sign but minus, no leading zeros (so "007" stays text).
DECIMAL = re.compile(r"-?(0|[1-9][0-9]*)")
U64_MAX = 2**64 - 1
LONG_VALUE = 72  # metadata values longer than this are cut short in text output
# Errors that mean "this file cannot be read or is not sound", as opposed to a fault of this program.
FILE_ERRORS = (OSError, RuntimeError, UnicodeDecodeError, MemoryError, ValueError)


def main(argv=None):
    """Runs one command line (default: sys.argv[1:]); returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.run(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`zelkio info model.zelk | head`): stop quietly, and keep the
        # interpreter's last flush from failing again on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except FILE_ERRORS as error:
        print(f"zelkio: {_message(error, args.file)}", file=sys.stderr)
        return 1
    return 0


def _parser():
    parser = argparse.ArgumentParser(prog="zelkio", description="Inspect, verify and amend ZELK files.")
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
        description="Decodes every tensor of a ZELK file (or entry of a ZELKKV cache) "
        "into one scratch buffer the size of the largest, which checks "
        "every checksum and zstd frame; stops at the first fault.",
    )
    verify.add_argument("file", metavar="FILE")
    verify.set_defaults(run=_verify)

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
        nargs="+",
        metavar="KEY=VALUE",
        help="a decimal integer VALUE is stored as an integer, anything else as text",
    )
    amend.add_argument("--text", action="store_true", help="store every VALUE as text")
    amend.set_defaults(run=_amend, parser=amend)
    return parser


def _message(error, path):
    """The one line reported for `error` met while working on `path`."""
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.filename}: {error.strerror}"
    if isinstance(error, RuntimeError):
        return str(error)  # the module's messages start with the path already
    return f"{path}: {error or type(error).__name__}"


# ----- info -----------------------------------------------------------------------------------------------------


def _info(args):
    with open(args.file, "rb") as file:
        fd = file.fileno()
        summary = (_kv_summary if _is_kv(fd) else _zelk_summary)(fd, args.file, os.fstat(fd).st_size)
    if args.json:
        print(json.dumps(summary, indent=2, ensure_ascii=False))
    else:
        _print_summary(summary)


def _is_kv(fd):
    """Whether the open file starts as a ZELKKV cache; anything else is read as ZELK, whose parser
    then says what is wrong with it."""
    return os.pread(fd, len(KV_MAGIC), 0) == KV_MAGIC


def _zelk_summary(fd, path, size):
    info = zelk.parse(fd, path, size)
    overlay = info["footer_overlay"]
    amendment = None
    if overlay["present"]:
        amendment = {"generation": overlay["generation"], "keys": list(zelk.amendment(fd, path, info))}
    tensors = [_tensor_row(zelk.TensorRecord._make(record)) for record in info["tensor_records"]]
    return {
        "file": path,
        "format": "ZELK",
        "version": info["version"],
        "file_size": size,
        "data_start": info["header_length"],
        **_totals("tensor", tensors),
        "amendment": amendment,
        "metadata": info["metadata"],
        "tensors": tensors,
    }


def _kv_summary(fd, path, size):
    kv = cpp.parse_kv_fd(fd, path, size)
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
        chunks = [zelk.ChunkRecord._make(chunk) for chunk in record.chunks]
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
    return name + (f"+shuffle{shuffle_elem_size}" if flags & zelk.BYTE_SHUFFLED else "")


def _checksum_name(checksum_type):
    return CHECKSUM_NAMES.get(checksum_type, f"type-{checksum_type}")


def _checksum_hex(checksum_type, field):
    """The checksum as it is usually written: a CRC-32 as its 8 hex digits, a SHA-256 digest whole."""
    if checksum_type == zelk.CHECKSUM_TYPES["crc32"]:
        return f"{int.from_bytes(field[:4], 'little'):08x}"
    if checksum_type == zelk.CHECKSUM_TYPES["sha256"]:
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
        amendment = summary["amendment"]
        lines.append(
            "  amendment      "
            + (
                f"generation {amendment['generation']}, sets {', '.join(amendment['keys']) or 'no new values'}"
                if amendment
                else "none"
            )
        )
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
    print("\n".join(lines))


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
    text = json.dumps(value, ensure_ascii=False)
    if len(text) <= LONG_VALUE:
        return text
    size = _plural(len(value), "item") if isinstance(value, list) else _plural(len(value), "character")
    return f"{text[: LONG_VALUE - 8]}... ({size})"


def _plural(count, noun, nouns=None):
    return f"{count:,} {noun if count == 1 else nouns or noun + 's'}"


# ----- verify ---------------------------------------------------------------------------------------------------


def _verify(args):
    path = args.file
    with open(path, "rb") as file:
        fd = file.fileno()
        size = os.fstat(fd).st_size
        if _is_kv(fd):
            noun, rows, elapsed = "entry", *_verify_kv(fd, path, size)
        else:
            noun, rows, elapsed = "tensor", *_verify_zelk(fd, path, size)
    totals = _totals(noun, rows)
    unchecked = sum(1 for row in rows if "none" in row["checksum_type"].split("/"))
    rate = f", {totals['logical_bytes'] / elapsed / 1e6:,.0f} MB/s" if elapsed > 0 else ""
    count = _plural(len(rows), noun, "entries" if noun == "entry" else None)
    print(
        f"{path}: OK, {count}, {totals['logical_bytes']:,} bytes ({totals['stored_bytes']:,} stored) "
        f"decoded in {elapsed:.3f} s{rate}" + (f"; {unchecked:,} without checksum" if unchecked else "")
    )


def _scratch(rows):
    """One buffer that holds the largest decoded tensor or entry (at least one byte, so it has an address)."""
    return np.empty(max([row["logical_bytes"] for row in rows], default=0) or 1, np.uint8)


def _verify_zelk(fd, path, size):
    """Decodes every tensor in turn into one scratch buffer; returns (rows, decode seconds)."""
    info = zelk.parse(fd, path, size)
    records = [zelk.TensorRecord._make(record) for record in info["tensor_records"]]
    rows = [_tensor_row(record) for record in records]
    scratch = _scratch(rows)
    start = time.perf_counter()
    for record in records:
        with _naming(path, f"tensor {record.name}"):
            zelk.decode_into(fd, path, info, record, scratch.ctypes.data)
    return rows, time.perf_counter() - start


def _verify_kv(fd, path, size):
    """The same for the entries of a ZELKKV cache."""
    kv = cpp.parse_kv_fd(fd, path, size)
    rows = [_entry_row(entry) for entry in kv["entries"]]
    scratch = _scratch(rows)
    start = time.perf_counter()
    for e in kv["entries"]:
        with _naming(path, f"entry {e['name']}"):
            cpp.decode_kv_entry_fd(
                fd,
                path,
                e["name"],
                kv["payload_offset"] + e["payload_offset"],
                e["stored_nbytes"],
                e["logical_nbytes"],
                e["flags"],
                e["codec"],
                e["shuffle_elem_size"],
                e["checksum_type"],
                e["checksum"],
                scratch.ctypes.data,
                False,
            )
    return rows, time.perf_counter() - start


@contextlib.contextmanager
def _naming(path, subject):
    """Puts the file and `subject` in front of a module error that names no file: the codecs' own
    messages ("ZELK ZSTD payload decompression failed: ...") do not say which payload failed."""
    try:
        yield
    except RuntimeError as error:
        if str(error).startswith(f"{path}: "):
            raise
        raise RuntimeError(f"{path}: {subject}: {error}") from error


# ----- amend ----------------------------------------------------------------------------------------------------


def _amend(args):
    metadata = {}
    for assignment in args.assignments:
        key, equals, text = assignment.partition("=")
        if not equals or not key:
            args.parser.error(f"argument KEY=VALUE: {assignment!r} is not KEY=VALUE")
        metadata[key] = text if args.text else _value(args.parser, key, text)
    generation = zelk.amend(args.file, metadata)
    print(f"{args.file}: amendment generation {generation} sets {', '.join(metadata)}")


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
