"""Writes the seed corpus of the fuzz targets from the container test tables: every valid and
corrupted container the tests build, a set of overlay blocks, the KV caches of the KV parser tests,
and certificate chains with signatures made by the signature tests' certificate authority. Run
from the repository root with the package importable (PYTHONPATH=python); the output is kept in
the repository."""

import hashlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "container"))
sys.path.insert(0, str(ROOT / "tests" / "signing"))
sys.path.insert(0, str(ROOT / "tests" / "kvcache"))

import signing_pki as pki
import test_container_parser as parser_tests
import test_footer_overlay as overlay_tests
import test_kv_parser as kv_parser_tests
from zelk_builder import (
    ARRAY,
    BOOL,
    FLOAT32,
    INT8,
    STRING,
    UINT8,
    container,
    int_pair,
    overlay_block,
    pair,
    tensor,
    text_pair,
    trailer,
    u32,
    u64,
)

from zelkio import _native


def write(target, name, data):
    folder = ROOT / "fuzz" / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    for name, data, _ in parser_tests.BAD + overlay_tests.CASES:
        write("container_parser", name, data)
    write("container_parser", "smallest", container())
    write(
        "container_parser",
        "tensors-and-metadata",
        container(
            [tensor("w", [2, 3], "BF16", 0), tensor("z", [4], "F32", 12, stored_nbytes=5, flags=1, codec=1)],
            [text_pair("name", "x"), pair("nested", ARRAY, (ARRAY, [(UINT8, [1]), (STRING, ["a"])]))],
            data=bytes(17),
        ),
    )
    write("container_parser", "overlay", overlay_tests.damaged())

    blocks = {
        "empty": overlay_block([]),
        "typed-values": overlay_block(
            [
                pair("u8", UINT8, 1),
                pair("i8", INT8, -1),
                pair("f", FLOAT32, 0.5),
                pair("b", BOOL, 2),
                text_pair("s", "x"),
                int_pair("n", 2**40),
            ]
        ),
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

    for name, data, _ in kv_parser_tests.HEADER_CASES:
        write("kv_parser", name, data)
    for name, fields, _ in kv_parser_tests.ENTRY_CASES:
        write(
            "kv_parser",
            f"entry-{name}",
            kv_parser_tests.kv_file([kv_parser_tests.entry("good"), kv_parser_tests.entry(**fields)], data=bytes(64)),
        )
    write("kv_parser", "two-entries", kv_parser_tests.two_entries()[0])
    write("kv_parser", "bad-utf8", kv_parser_tests.kv_file([kv_parser_tests.entry(name=b"\xff")]))

    for name, data in payload_decode_inputs().items():
        write("payload_decode", name, data)

    for name, data in signature_inputs().items():
        write("x509_signature", name, data)

    for name, data in amendment_tail_inputs().items():
        write("amendment_tail", name, data)


def amendment_tail_inputs():
    """What may follow the smallest container (32 bytes): amendments whole, torn and damaged."""
    base = 32

    def amendment(start, pairs, generation):
        block = overlay_block(pairs)
        return block + trailer(generation, start, len(block), base, hashlib.sha256(block).digest())

    def flipped(data, position):
        return data[:position] + bytes([data[position] ^ 1]) + data[position + 1 :]

    first = amendment(base, [text_pair("a", "ZLTF" * 40)], 1)
    second = amendment(base + len(first), [text_pair("a", "ZLTF" * 40), int_pair("b", 2)], 2)
    whole = first + second
    return {
        "none": b"",
        "one": first,
        "two": whole,
        "nested": amendment(base, [pair("a", ARRAY, (ARRAY, [(UINT8, [1, 2]), (STRING, ["x"])]))], 1),
        "torn-block": whole[: len(first) + 30],
        "torn-trailer": whole[:-10],
        "torn-at-magic": whole[: len(first) + 68],
        "zeros": first + bytes(100),
        "flipped-block": flipped(whole, len(first) + 20),
        "flipped-length": flipped(whole, len(first) + 12),
        "flipped-magic": flipped(whole, len(whole) - 68),
        "flipped-base": flipped(whole, len(whole) - 40),
        "not-an-amendment": b"junk" * 10,
    }


def payload_decode_inputs():
    """The payload_decode target's inputs: a 16-byte descriptor, then the stored bytes."""

    def descriptor(flags, codec, shuffle, checksum_type, logical_nbytes, offset=0, missing=0):
        return bytes([flags, codec, shuffle, checksum_type]) + u32(logical_nbytes) + bytes([offset, missing]) + bytes(6)

    def frame(data):
        return _native.zstd_compress(data, 3)

    logical = bytes(range(64)) * 4
    shuffled = b"".join(logical[i::4] for i in range(4))
    return {
        "raw": descriptor(0, 0, 0, 0, 256) + logical,
        "raw-crc": descriptor(0, 0, 0, 1, 256, 16) + logical,
        "zstd": descriptor(1, 1, 0, 2, 256, 5) + frame(logical),
        "zstd-shuffled": descriptor(3, 1, 4, 1, 256) + frame(shuffled),
        "shuffled": descriptor(2, 0, 4, 0, 256) + shuffled,
        "shuffle-odd": descriptor(2, 0, 3, 0, 255) + logical[:255],
        "zstd-short": descriptor(1, 1, 0, 0, 300) + frame(logical),
        "truncated": descriptor(0, 0, 0, 0, 258, 0, 2) + logical,
    }


SIGNED_ARTIFACT = b"zelkio fuzz artifact"
ALGORITHM_SELECTOR = {"sha256-rsa-pss": 0, "sha256-rsa-pkcs1": 1, "sha256-rsa": 2, "sha256-ecdsa": 3}


def signature_input(leaf, intermediates, roots, algorithm, signature):
    """The x509_signature target's input: three PEM texts, an algorithm byte, the signature."""
    texts = "\0".join([leaf, intermediates, roots]).encode()
    return texts + b"\0" + bytes([ALGORITHM_SELECTOR[algorithm]]) + signature


def signature_inputs():
    # Validity long enough that the seeds keep reaching the trusted path for decades.
    years = {"not_before": pki.NOW - pki.DAY, "not_after": pki.NOW + 36500 * pki.DAY}
    root = pki.new_root(**years)
    intermediate = pki.new_intermediate(root, **years)
    rsa_leaf = pki.new_leaf(intermediate, **years)
    ec_leaf = pki.new_leaf(intermediate, "ec", **years)
    pss_only = pki.with_public_key_info(rsa_leaf, intermediate, pki.rsa_pss_public_key_info(rsa_leaf.key.public_key()))
    no_policy = pki.new_leaf(intermediate, key_usage=None, extended_key_usage=None, **years)
    expired = pki.new_leaf(intermediate, not_before=pki.NOW - 30 * pki.DAY, not_after=pki.NOW - pki.DAY)
    chain = (intermediate.pem, root.pem)

    def signed(leaf, algorithm, scheme, texts=chain):
        return signature_input(leaf.pem, *texts, algorithm, pki.sign(leaf.key, SIGNED_ARTIFACT, scheme))

    encrypted = root.pem.replace(
        "-----BEGIN CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n"
        "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n",
    )
    return {
        "rsa-pkcs1": signed(rsa_leaf, "sha256-rsa-pkcs1", "pkcs1"),
        "rsa-pss": signed(rsa_leaf, "sha256-rsa-pss", "pss-32"),
        "rsa-pss-only-key": signed(pss_only, "sha256-rsa-pss", "pss-32"),
        "rsa-pss-salt-20": signed(rsa_leaf, "sha256-rsa-pss", "pss-20"),
        "ecdsa": signed(ec_leaf, "sha256-ecdsa", "ecdsa-der"),
        "ecdsa-raw": signed(ec_leaf, "sha256-ecdsa", "ecdsa-raw"),
        "no-key-usages": signed(no_policy, "sha256-rsa", "pkcs1"),
        "expired": signed(expired, "sha256-rsa", "pkcs1"),
        "no-roots": signed(rsa_leaf, "sha256-rsa", "pkcs1", (intermediate.pem, "")),
        "duplicate-roots": signed(rsa_leaf, "sha256-rsa", "pkcs1", (intermediate.pem, root.pem + root.pem)),
        "unknown-key": signed(
            pki.with_public_key_info(rsa_leaf, intermediate, pki.UNKNOWN_KEY_INFO), "sha256-rsa", "pkcs1"
        ),
        "encrypted-root": signed(rsa_leaf, "sha256-rsa", "pkcs1", (intermediate.pem, encrypted)),
        "empty": b"",
    }


if __name__ == "__main__":
    main()
