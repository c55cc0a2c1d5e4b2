"""Writes the seed corpus of the fuzz targets from the container test tables: every valid and
corrupted container the tests build, and a set of overlay blocks. Run from the repository root
with the package importable (PYTHONPATH=python); the output is kept in the repository."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "container"))

import test_container_parser as parser_tests  # noqa: E402
import test_footer_overlay as overlay_tests  # noqa: E402
from zelk_builder import (ARRAY, BOOL, FLOAT32, INT8, STRING, UINT8, container, int_pair, overlay_block,  # noqa: E402
                          pair, tensor, text_pair, u32, u64)


def write(target, name, data):
    folder = ROOT / "fuzz" / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    for name, data, _ in parser_tests.BAD + overlay_tests.CASES:
        write("container_parser", name, data)
    write("container_parser", "smallest", container())
    write("container_parser", "tensors-and-metadata", container(
        [tensor("w", [2, 3], "BF16", 0), tensor("z", [4], "F32", 12, stored_nbytes=5, tensor_flags=1, codec=1)],
        [text_pair("name", "x"), pair("nested", ARRAY, (ARRAY, [(UINT8, [1]), (STRING, ["a"])]))], data=bytes(17)))
    write("container_parser", "overlay", overlay_tests.damaged())

    blocks = {
        "empty": overlay_block([]),
        "typed-values": overlay_block([pair("u8", UINT8, 1), pair("i8", INT8, -1), pair("f", FLOAT32, 0.5),
                                       pair("b", BOOL, 2), text_pair("s", "x"), int_pair("n", 2**40)]),
        "nested": overlay_block([pair("a", ARRAY, (ARRAY, [(ARRAY, [(UINT8, [1, 2])]), (STRING, ["x", "y"])]))]),
        "trailing-byte": overlay_block([text_pair("k", "v")]) + b"\x00",
        "wrong-magic": overlay_block([], magic=b"ZLTG"),
        "count-lies": overlay_block([text_pair("k", "v")], count=2**63),
        "duplicate": overlay_block([text_pair("k", "v"), text_pair("k", "w")]),
        "structural": overlay_block([int_pair("general.alignment", 64)]),
        "unknown-tag": overlay_block([u64(1) + b"k" + u32(13)]),
        "bad-utf8": overlay_block([text_pair("k", b"\xff")]),
    }
    for name, data in blocks.items():
        write("footer_overlay", name, data)


if __name__ == "__main__":
    main()
