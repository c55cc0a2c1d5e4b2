"""The ZELK vocabulary as the Python package uses it: dtype sizes, payload flags, codecs,
checksum kinds, reserved metadata keys (the integrity keys among them), and the record tuples of a parse.

Every other module takes these names from here, so the format is described once on the Python side.
"""

from collections.abc import Container

from . import _native

# Element size in bits of every dtype the package knows, from the core's own table; F4 packs two
# elements per byte.
DTYPE_BITS: dict[str, int] = _native.dtype_bits()
PACKED_DTYPES = frozenset(dtype for dtype, bits in DTYPE_BITS.items() if bits < 8)
# The dtypes a safetensors file holds that the package knows too.
SAFETENSORS_DTYPES = frozenset(DTYPE_BITS) - {"C128"}


def packed_shape(shape: list[int] | tuple[int, ...], nbytes: int) -> list[int]:
    """The shape of the bytes of a packed F4 tensor of `shape` (in elements): two elements a byte
    along the last axis when it is even, else its `nbytes` bytes in a row."""
    if shape and shape[-1] % 2 == 0:
        return [*shape[:-1], shape[-1] // 2]
    return [nbytes]


CODEC_NONE = 0
CODEC_ZSTD = 1
# The most logical bytes zstd frames decode to per stored byte (the native zstd_most_expansion):
# their densest block, a run of one byte, takes 4 stored bytes for at most 128 KiB.
ZSTD_MOST_EXPANSION = (128 << 10) // 4

COMPRESSED = 1  # payload flag bits
BYTE_SHUFFLED = 2

NO_CHECKSUM = 0
CRC32 = 1
SHA256 = 2
CHECKSUM_TYPES: dict[str | None, int] = {None: NO_CHECKSUM, "crc32": CRC32, "sha256": SHA256}

ZELK_MAGIC = b"ZELK"
KV_MAGIC = b"ZLKV"

DEFAULT_ALIGNMENT = 32
# [[alias, tensor], ...]: names saved as the same memory as a tensor stored under another name
# (tied weights). Readers give an alias the tensor's memory; files without aliases lack the key.
ALIASES_KEY = "zelkio.aliases"
ALIGNMENT_KEY = "general.alignment"
# Keys that describe the directories of one file: a writer sets them for what it writes.
LAYOUT_KEYS = frozenset(
    {
        "zelk.chunk_directory.count",
        "zelk.chunk_directory.format",
        "zelk.segment_directory.count",
        "zelk.segment_directory.format",
        "zelk.moe.expert_table.count",
        "zelk.moe.expert_table.format",
    }
)
# The SHA-256 of a file's bytes from 0 to the data section (header, metadata and directories, each
# payload's checksum field among them), which the writer records in the file's first amendment and
# every open checks: with SHA-256 payload checksums no byte a reader uses goes unchecked.
HEADER_DIGEST_KEY = "zelkio.header_sha256"
SIGNATURE_KEY = "zelkio.signature"  # a signature embedded by `sign`
# Carried over by every amendment and left out of the metadata `load` returns: they describe the
# saved file, not what a user sets.
INTEGRITY_KEYS = (HEADER_DIGEST_KEY, SIGNATURE_KEY)


def without_integrity_keys(metadata: dict) -> dict:
    """`metadata` without the keys every amendment carries over."""
    return {key: value for key, value in metadata.items() if key not in INTEGRITY_KEYS}


# One tensor of a parse and one of its chunks, read by attribute: the native records the tensor
# table hands out and the load engine takes back.
TensorRecord = _native.TensorRecord
ChunkRecord = _native.ChunkRecord


def aliases_of(metadata: dict, names: Container[str], path: str) -> dict[str, str]:
    """{alias: tensor name} of a file whose metadata is `metadata` and whose tensors are `names`;
    FormatError naming `path` when the map is not pairs of an unused name and a tensor's name."""
    from .errors import FormatError

    pairs = metadata.get(ALIASES_KEY)
    if pairs is None:
        return {}
    aliases: dict[str, str] = {}
    if isinstance(pairs, list):
        for pair in pairs:
            if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(item, str) for item in pair)):
                break
            alias, target = pair
            if alias in names or alias in aliases or target not in names:
                break
            aliases[alias] = target
        else:
            return aliases
    raise FormatError(f"{path}: metadata {ALIASES_KEY} is not a list of [alias, tensor name] pairs of unused names")


def logical_nbytes(dtype: str, shape: list[int] | tuple[int, ...]) -> int:
    """Bytes of a dense tensor of `dtype` and `shape` (packed dtypes round up to whole bytes)."""
    count = 1
    for dim in shape:
        count *= dim
    return (count * DTYPE_BITS[dtype] + 7) // 8
