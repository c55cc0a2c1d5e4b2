"""Saves, amends and loads back a transformer-shaped model as a ZELK file, and checks every tensor.

The model is generated from a fixed seed: token embedding and output head, and per layer the
attention projections with their biases, a SwiGLU MLP and two norms. Projections are bf16 drawn
from normal distributions with the usual initialisation scale (std 0.02, output projections
scaled down by the depth), norms are f32 near 1. Run with `make demo` or
`python -m zelkio.demo [--out PATH]`.
"""

import argparse
import os
import time
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import zelk
from .cli._common import bounded_int

SEED = 20240601
INIT_STD = 0.02
# The model's shape: option -> (default, what it sets); about 340 MB as given.
MODEL_SIZES = {
    "layers": (8, "transformer layers"),
    "hidden": (1024, "hidden size"),
    "ffn": (2816, "MLP inner size"),
    "vocab": (32000, "vocabulary size"),
}


def to_bf16(values: np.ndarray) -> np.ndarray:
    """Rounds float32 values to bf16 (nearest, ties to even), as uint16 bit patterns."""
    bits = values.astype(np.float32).view(np.uint32)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def make_model(layers: int, hidden: int, ffn: int, vocab: int) -> tuple[dict[str, Any], dict[str, Any]]:
    """(metadata, tensors) of the demo model, the same for the same arguments."""
    rng = np.random.default_rng(SEED)

    def weight(*shape, std=INIT_STD):
        return "BF16", to_bf16(rng.standard_normal(shape, dtype=np.float32) * np.float32(std))

    def norm():
        return 1 + rng.standard_normal(hidden, dtype=np.float32) * np.float32(0.02)

    def bias(size):
        return rng.standard_normal(size, dtype=np.float32) * np.float32(0.002)

    residual_std = INIT_STD / np.sqrt(2 * layers)
    tensors = {"embed.weight": weight(vocab, hidden)}
    for i in range(layers):
        p = f"layers.{i}."
        tensors[p + "attn_norm.weight"] = norm()
        for name in "qkv":
            tensors[p + f"attn.{name}.weight"] = weight(hidden, hidden)
            tensors[p + f"attn.{name}.bias"] = bias(hidden)
        tensors[p + "attn.o.weight"] = weight(hidden, hidden, std=residual_std)
        tensors[p + "mlp_norm.weight"] = norm()
        tensors[p + "mlp.gate.weight"] = weight(ffn, hidden)
        tensors[p + "mlp.up.weight"] = weight(ffn, hidden)
        tensors[p + "mlp.down.weight"] = weight(hidden, ffn, std=residual_std)
    tensors["final_norm.weight"] = norm()
    tensors["output.weight"] = weight(vocab, hidden)
    metadata = {
        "model.architecture": "decoder-only transformer",
        "model.layers": layers,
        "model.hidden_size": hidden,
        "model.ffn_size": ffn,
        "model.vocab_size": vocab,
        "model.seed": SEED,
    }
    return metadata, tensors


def nbytes(value: Any) -> int:
    return (value[1] if isinstance(value, tuple) else value).nbytes


def same_tensor(got: Any, want: Any) -> bool:
    if isinstance(want, tuple):
        if not isinstance(got, tuple) or got[0] != want[0]:
            return False
        got, want = got[1], want[1]
    return got.dtype == want.dtype and np.array_equal(got, want)


def compressed_count(path: str) -> int:
    """How many tensors of the file at `path` are stored compressed."""
    with open(path, "rb") as file:
        records = zelk.parse(file.fileno(), path)["tensor_records"]
        return sum(1 for record in records if record.codec == zelk.ZSTD)


def mb_per_s(size: int, seconds: float) -> str:
    return f"{size / seconds / 1e6:,.0f} MB/s"


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m zelkio.demo", description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out",
        default=os.path.join("build", "demo", "model.zelk"),
        help="file to write (default build/demo/model.zelk)",
    )
    for name, (default, meaning) in MODEL_SIZES.items():
        parser.add_argument(
            f"--{name}", type=bounded_int(f"--{name}", 1, None), default=default, help=f"{meaning} (default {default})"
        )
    parser.add_argument(
        "--level", type=bounded_int("--level", 1, 22), default=3, help="zstd level, 1 to 22 (default 3)"
    )
    parser.add_argument(
        "--checksum", choices=["crc32", "sha256"], default="sha256", help="per payload (default sha256)"
    )
    args = parser.parse_args(argv)

    metadata, tensors = make_model(args.layers, args.hidden, args.ffn, args.vocab)
    raw_size = sum(nbytes(value) for value in tensors.values())
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)

    start = time.perf_counter()
    zelk.save(args.out, tensors, metadata, level=args.level, checksum=args.checksum)
    write_s = time.perf_counter() - start
    file_size = os.path.getsize(args.out)
    amendment = {"model.revision": 2, "model.note": "metadata amended in place by zelkio.demo"}
    zelk.amend(args.out, amendment)

    start = time.perf_counter()
    loaded_metadata, loaded = zelk.load(args.out)
    load_s = time.perf_counter() - start

    if loaded_metadata != {**metadata, **amendment}:
        raise SystemExit(f"demo: metadata read back differs: {loaded_metadata}")
    if list(loaded) != list(tensors):
        raise SystemExit("demo: tensor names read back differ")
    wrong = [name for name, value in tensors.items() if not same_tensor(loaded[name], value)]
    if wrong:
        raise SystemExit(f"demo: {len(wrong)} tensors read back differ, the first {wrong[0]}")

    print(f"zelkio demo: {args.layers}-layer transformer (hidden {args.hidden}, ffn {args.ffn}, vocab {args.vocab})")
    print(
        f"  tensors        {len(tensors)}, all read back equal to their source, "
        f"{compressed_count(args.out)} stored compressed"
    )
    print(f"  raw size       {raw_size / 1e6:,.1f} MB")
    print(
        f"  file size      {file_size / 1e6:,.1f} MB (compression ratio {file_size / raw_size:.3f}, "
        f"zstd level {args.level}, {args.checksum} checksums)"
    )
    print(f"  write          {write_s:.2f} s, {mb_per_s(raw_size, write_s)} of raw tensor bytes")
    print(f"  load + verify  {load_s:.2f} s, {mb_per_s(raw_size, load_s)} (page-cached file)")
    print(f"  metadata       {len(loaded_metadata)} keys, {len(amendment)} of them from the amendment")
    print(f"  file           {args.out}")


if __name__ == "__main__":
    main()
