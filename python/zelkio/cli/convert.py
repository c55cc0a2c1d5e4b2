"""`zelkio convert`: a model between ZELK, safetensors and torch checkpoints."""

from __future__ import annotations

import argparse
import os
import time

from .. import convert, saving
from .._format import ZELK_MAGIC
from ._common import add_storage_option, bounded_int, plural, storage_options
from .info import tensor_row, totals

MAX_LEVEL = 22  # zstd's highest level


def add(commands: argparse._SubParsersAction) -> None:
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
        type=bounded_int("--level", 0, MAX_LEVEL),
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
        type=bounded_int("--chunk-bytes", 0, None),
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
        type=bounded_int("--shard-bytes", 1, None),
        metavar="N",
        help="safetensors shards of at most about N bytes (default 5 GB), when DST is an index or a folder",
    )
    command.add_argument("--quiet", action="store_true", help="no progress bar")
    add_storage_option(command)
    command.set_defaults(run=run, parser=command)


def run(args: argparse.Namespace) -> None:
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
    settings = storage_options(args, [args.file])
    written = convert.convert(args.file, args.dst, **given, storage_options=settings, progress=not args.quiet)
    elapsed = time.perf_counter() - start
    for path in written:
        print(f"{args.file} -> {path}: {_size_line(path)}")
    print(f"converted in {elapsed:.2f} s")


def _size_line(path: str) -> str:
    size = os.path.getsize(path)
    if path.endswith((".json",)):
        return f"{size:,} bytes"
    from ..file import ZelkFile

    with open(path, "rb") as file:
        if file.read(len(ZELK_MAGIC)) != ZELK_MAGIC:
            return f"{size:,} bytes"
    with ZelkFile(path, warn=False) as zelk_file:
        counted = totals("tensor", [tensor_row(record) for record in zelk_file.records])
    ratio = f" ({counted['ratio']:.3f} of logical)" if counted["ratio"] is not None else ""
    return f"{plural(counted['tensor_count'], 'tensor')}, {size:,} bytes{ratio}"
