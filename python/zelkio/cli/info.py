"""`zelkio info`: a ZELK file's layout, metadata and tensor table, or a ZELKKV cache's metadata and
entries; also the tensor and entry rows `verify` and `convert` count."""

from __future__ import annotations

import argparse
import json
import math
import os
from collections import Counter
from typing import Any

from .. import _durable, _remote
from .._format import (
    BYTE_SHUFFLED,
    CHECKSUM_TYPES,
    CODEC_NONE,
    CODEC_ZSTD,
    HEADER_DIGEST_KEY,
    INTEGRITY_KEYS,
    SIGNATURE_KEY,
    TensorRecord,
    without_integrity_keys,
)
from ._common import add_storage_option, bounded, is_kv, json_text, plural, printable, storage_options

CODEC_NAMES = {CODEC_NONE: "raw", CODEC_ZSTD: "zstd"}
CHECKSUM_NAMES = {number: name or "none" for name, number in CHECKSUM_TYPES.items()}
LONG_VALUE = 72  # metadata values longer than this are cut short in text output


def add(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "info",
        help="header, metadata and tensor table of a ZELK or ZELKKV file",
        description="Shows a ZELK file's layout, metadata (amendment merged in) and "
        "tensors, or a ZELKKV cache's metadata and entries.",
    )
    command.add_argument("file", metavar="FILE")
    command.add_argument("--json", action="store_true", help="print the same as JSON (checksums as hex)")
    add_storage_option(command)
    command.set_defaults(run=run, parser=command)


def run(args: argparse.Namespace) -> None:
    settings = storage_options(args, [args.file])
    if _remote.is_remote(args.file):
        summary = _zelk_summary(None, _remote.display_name(args.file), None, args.file, settings)
    else:
        with _durable.open_regular(args.file) as file:
            fd = file.fileno()
            summary = (_kv_summary if is_kv(fd) else _zelk_summary)(fd, args.file, os.fstat(fd).st_size)
    summary["metadata"] = {key: bounded(value) for key, value in summary["metadata"].items()}
    if args.json:
        print(json_text(summary))
    else:
        _print_summary(summary)


def _zelk_summary(
    fd: int | None,
    path: str,
    size: int | None,
    location: str | None = None,
    settings: dict[str, str] | None = None,
) -> dict[str, Any]:
    """The summary of the ZELK file at `path`, or of the remote object at `location` (`size` None)
    reached with storage options `settings`."""
    from ..file import ZelkFile

    with ZelkFile(location or path, warn=False, storage_options=settings) as file:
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
    tensors = [tensor_row(record) for record in info["tensor_records"]]
    return {
        "file": path,
        "format": "ZELK",
        "version": info["version"],
        "file_size": size,
        "data_start": info["header_length"],
        **totals("tensor", tensors),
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


def _parameters(rows: list[dict[str, Any]]) -> dict[str, Any]:
    """The element count of all tensors, and per dtype (in order of first use) its tensors and elements."""
    dtypes = {}
    for row in rows:
        count = math.prod(row["shape"])
        tally = dtypes.setdefault(row["dtype"], {"tensors": 0, "parameters": 0})
        tally["tensors"] += 1
        tally["parameters"] += count
    return {"parameters": sum(tally["parameters"] for tally in dtypes.values()), "dtypes": dtypes}


def _kv_summary(fd: int, path: str, size: int) -> dict[str, Any]:
    from .. import _native
    from ..kv import DIGEST_KEY, check_directory_digest

    kv = _native.parse_kv_fd(fd, path, size)
    check_directory_digest(fd, path, kv)  # as a ZELK file's header digest is checked on opening
    entries = [entry_row(entry) for entry in kv["entries"]]
    return {
        "file": path,
        "format": "ZELKKV",
        "version": kv["version"],
        "file_size": size,
        "data_start": kv["payload_offset"],
        **totals("entry", entries),
        # The directory digest describes the file, as a ZELK file's header digest does: shown apart.
        "directory_sha256": kv["metadata"].get(DIGEST_KEY),
        "metadata": {key: value for key, value in kv["metadata"].items() if key != DIGEST_KEY},
        "entries": entries,
    }


def totals(noun: str, rows: list[dict[str, Any]]) -> dict[str, Any]:
    logical = sum(row["logical_bytes"] for row in rows)
    stored = sum(row["stored_bytes"] for row in rows)
    return {
        f"{noun}_count": len(rows),
        "logical_bytes": logical,
        "stored_bytes": stored,
        "ratio": round(stored / logical, 4) if logical else None,
    }


def tensor_row(record: TensorRecord) -> dict[str, Any]:
    """What `info` shows of one tensor; a chunked tensor's bytes, codecs and checksums are its chunks'."""
    row = {
        "name": record.name,
        "dtype": record.dtype,
        "shape": record.shape,
        "stored_bytes": record.stored_nbytes,
        "logical_bytes": record.logical_nbytes,
    }
    if record.is_chunked:
        chunks = record.chunks
        row["stored_bytes"] = sum(chunk.stored_nbytes for chunk in chunks)
        row["codec"] = _distinct(_codec_name(chunk.codec, chunk.flags, record.shuffle_elem_size) for chunk in chunks)
        row["checksum_type"] = _distinct(_checksum_name(chunk.checksum_type) for chunk in chunks)
        row["checksum"] = None
        row["chunks"] = len(chunks)
        return row
    row["codec"] = _codec_name(record.codec, record.flags, record.shuffle_elem_size)
    row["checksum_type"] = _checksum_name(record.checksum_type)
    row["checksum"] = _checksum_hex(record.checksum_type, record.checksum)
    return row


def entry_row(entry: dict[str, Any]) -> dict[str, Any]:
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


def _codec_name(codec: int, flags: int, shuffle_elem_size: int) -> str:
    name = CODEC_NAMES.get(codec, f"codec-{codec}")
    return name + (f"+shuffle{shuffle_elem_size}" if flags & BYTE_SHUFFLED else "")


def _checksum_name(checksum_type: int) -> str:
    return CHECKSUM_NAMES.get(checksum_type, f"type-{checksum_type}")


def _checksum_hex(checksum_type: int, field: bytes) -> str | None:
    """The checksum as it is usually written: a CRC-32 as its 8 hex digits, a SHA-256 digest whole."""
    if checksum_type == CHECKSUM_TYPES["crc32"]:
        return f"{int.from_bytes(field[:4], 'little'):08x}"
    if checksum_type == CHECKSUM_TYPES["sha256"]:
        return field.hex()
    return None


def _distinct(names: Any) -> str:
    return "/".join(dict.fromkeys(names)) or "-"


def _print_summary(summary: dict[str, Any]) -> None:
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
    else:
        lines.append("  digest         " + ("recorded" if summary["directory_sha256"] else "none"))
    metadata = summary["metadata"]
    lines.append(f"metadata ({plural(len(metadata), 'key')})" + (":" if metadata else ""))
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
    print("\n".join(printable(line) for line in lines))


def _layout_lines(summary: dict[str, Any]) -> list[str]:
    """The parameter count, dtype histogram, segments and MoE experts of a ZELK summary, as text."""
    dtypes = "; ".join(
        f"{dtype}: {plural(tally['tensors'], 'tensor')}, {plural(tally['parameters'], 'parameter')}"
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
            f"  MoE experts    {plural(len(distinct), 'expert')} in {plural(len(layers), 'layer')} "
            f"({plural(len(experts), 'tensor')})"
        )
    else:
        lines.append("  MoE experts    none")
    return lines


def _shape(row: dict[str, Any]) -> str:
    return "[" + ",".join(map(str, row["shape"])) + "]"


def _tokens(row: dict[str, Any]) -> str:
    return f"{row['token_start']}:{row['token_start'] + row['token_count']}"


def _tensor_codec(row: dict[str, Any]) -> str:
    return row["codec"] + (f" ({row['chunks']} chunks)" if "chunks" in row else "")


def _table(rows: list[dict[str, Any]], columns: list[tuple[str, Any]]) -> list[str]:
    """Lines of an aligned table, indented by two; numbers are right-aligned."""
    cells = [[str(column(row) if callable(column) else row[column]) for _, column in columns] for row in rows]
    numeric = [
        all(isinstance(row[column], int) for row in rows) if isinstance(column, str) else False for _, column in columns
    ]
    widths = [max(len(header), *(len(line[i]) for line in cells)) for i, (header, _) in enumerate(columns)]

    def line(values: list[str]) -> str:
        return (
            "  "
            + "  ".join(
                value.rjust(width) if right else value.ljust(width)
                for value, width, right in zip(values, widths, numeric)
            ).rstrip()
        )

    return [line([header for header, _ in columns])] + [line(values) for values in cells]


def _short(value: Any) -> str:
    """A metadata value on one line, as JSON; a long one cut short with its length."""
    text = json.dumps(bounded(value), ensure_ascii=False)
    if len(text) <= LONG_VALUE:
        return text
    size = plural(len(value), "item") if isinstance(value, list) else plural(len(value), "character")
    return f"{text[: LONG_VALUE - 8]}... ({size})"
