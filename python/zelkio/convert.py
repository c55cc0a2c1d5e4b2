"""Conversion between safetensors models and ZELK files, both ways, tensor bytes unchanged.

`to_zelk` takes a `.safetensors` file, a sharded model's `*.safetensors.index.json`, or a
directory holding either. Every source header is read and checked before anything is written;
tensors stored raw are copied straight from their byte ranges in the source, the others are
compressed on one thread per CPU. The source's `__metadata__` becomes text metadata under its own
keys, and `config.json` / `generation_config.json` found beside the model become text metadata
under their file names. `to_safetensors` goes back: every tensor decoded (and checked) into one
`.safetensors` file, the metadata as strings, the config files written beside it.

Both write to a temporary file beside the target and rename it over the target only when it is
whole, so a failed conversion leaves nothing behind.
"""

import json
import os
import struct
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from . import _durable, integrity, saving
from ._format import CHECKSUM_TYPES, DEFAULT_ALIGNMENT
from .errors import FormatError
from .progress import reporter

__all__ = ["SafetensorsFile", "read_safetensors", "find_sources", "to_zelk", "to_safetensors"]

# The element size of each dtype both formats know; F4 packs two elements in a byte.
ELEMENT_BYTES = {
    "BOOL": 1,
    "U8": 1,
    "I8": 1,
    "F8_E5M2": 1,
    "F8_E4M3": 1,
    "F8_E8M0": 1,
    "I16": 2,
    "U16": 2,
    "F16": 2,
    "BF16": 2,
    "I32": 4,
    "U32": 4,
    "F32": 4,
    "I64": 8,
    "U64": 8,
    "F64": 8,
}
PACKED_F4 = "F4"
HEADER_SIZE_BYTES = 8
MAX_HEADER_BYTES = 100 * 2**20  # a header this long is a damaged length, not a model
CONFIG_FILES = ("config.json", "generation_config.json")
INDEX_SUFFIX = ".safetensors.index.json"
ZELK_MAGIC = b"ZELK"
# Metadata keys that describe the ZELK layout itself: a source's own metadata cannot set them.
LAYOUT_KEY_PREFIXES = ("general.alignment", "zelk.")


@dataclass(frozen=True)
class SafetensorsTensor:
    name: str
    dtype: str
    shape: tuple
    begin: int  # byte range in the data section, which starts at the file's data_start
    end: int


@dataclass(frozen=True)
class SafetensorsFile:
    path: str
    data_start: int
    metadata: dict  # the header's __metadata__: str -> str
    tensors: list  # SafetensorsTensor, in the order of their bytes in the file


def tensor_nbytes(dtype, shape):
    """Bytes of a tensor of `dtype` and `shape`, or None when the dtype is not one both formats know
    (or an odd number of F4 elements, which the two formats pad differently)."""
    count = 1
    for size in shape:
        count *= size
    if dtype == PACKED_F4:
        return count // 2 if count % 2 == 0 else None
    element = ELEMENT_BYTES.get(dtype)
    return None if element is None else count * element


def read_safetensors(path):
    """The header of the safetensors file at `path`, checked whole: a JSON object of tensors with
    known dtypes, shapes of non-negative integers and byte ranges that match them, lie inside the
    file and do not overlap, and string metadata. Raises FormatError naming the file (and the
    tensor) for the first fault, OSError when the file cannot be read."""
    path = os.fspath(path)
    with _durable.open_regular(path) as file:
        size = os.fstat(file.fileno()).st_size
        prefix = file.read(HEADER_SIZE_BYTES)
        if len(prefix) < HEADER_SIZE_BYTES:
            raise FormatError(f"{path}: not a safetensors file: {size} bytes, shorter than its header size field")
        (header_length,) = struct.unpack("<Q", prefix)
        if header_length > min(MAX_HEADER_BYTES, size - HEADER_SIZE_BYTES):
            raise FormatError(
                f"{path}: not a safetensors file: header length {header_length} exceeds "
                f"{'the file' if header_length <= MAX_HEADER_BYTES else 'the 100 MiB limit'}"
            )
        header_bytes = file.read(header_length)
    try:
        header = json.loads(header_bytes.decode("utf-8"), object_pairs_hook=_unique_keys)
    except (UnicodeDecodeError, ValueError) as error:
        raise FormatError(f"{path}: not a safetensors file: header is not JSON text ({error})") from None
    if not isinstance(header, dict):
        raise FormatError(f"{path}: not a safetensors file: header is not a JSON object")
    metadata = header.pop("__metadata__", None) or {}
    if not isinstance(metadata, dict) or not all(isinstance(value, str) for value in metadata.values()):
        raise FormatError(f"{path}: __metadata__ must map keys to strings")
    data_start = HEADER_SIZE_BYTES + header_length
    data_size = size - data_start
    tensors = [_checked_tensor(path, name, entry, data_size) for name, entry in header.items()]
    tensors.sort(key=lambda tensor: (tensor.begin, tensor.end))
    previous = None
    for tensor in tensors:
        if previous is not None and tensor.begin < previous.end:
            raise FormatError(
                f"{path}: tensor {tensor.name}: data_offsets [{tensor.begin}, {tensor.end}] overlap "
                f"those of tensor {previous.name} [{previous.begin}, {previous.end}]"
            )
        if tensor.end > tensor.begin:  # an empty tensor overlaps nothing
            previous = tensor
    return SafetensorsFile(path, data_start, metadata, tensors)


def _unique_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        repeated = next(key for key in keys if keys.count(key) > 1)
        raise ValueError(f"key {repeated!r} appears twice")
    return dict(pairs)


def _checked_tensor(path, name, entry, data_size):
    where = f"{path}: tensor {name}"
    if not isinstance(entry, dict) or set(entry) != {"dtype", "shape", "data_offsets"}:
        raise FormatError(f"{where}: entry must hold exactly dtype, shape and data_offsets")
    dtype, shape, offsets = entry["dtype"], entry["shape"], entry["data_offsets"]
    if not isinstance(shape, list) or not all(_is_count(size) for size in shape):
        raise FormatError(f"{where}: shape {shape!r} is not a list of non-negative integers")
    if not (isinstance(offsets, list) and len(offsets) == 2 and all(map(_is_count, offsets))):
        raise FormatError(f"{where}: data_offsets {offsets!r} is not a pair of non-negative integers")
    begin, end = offsets
    if not isinstance(dtype, str) or (dtype not in ELEMENT_BYTES and dtype != PACKED_F4):
        raise FormatError(f"{where}: dtype {dtype!r} is unknown")
    nbytes = tensor_nbytes(dtype, shape)
    if nbytes is None:
        raise FormatError(f"{where}: an odd number of F4 elements is not supported")
    if end < begin:
        raise FormatError(f"{where}: data_offsets [{begin}, {end}] end before they begin")
    if end > data_size:
        raise FormatError(
            f"{where}: data_offsets [{begin}, {end}] lie beyond the end of the file (data section of {data_size} bytes)"
        )
    if end - begin != nbytes:
        raise FormatError(
            f"{where}: data_offsets [{begin}, {end}] hold {end - begin} bytes, but dtype {dtype} "
            f"and shape {shape} need {nbytes}"
        )
    return SafetensorsTensor(name, dtype, tuple(shape), begin, end)


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


# ----- from safetensors -----------------------------------------------------------------------------------------


def find_sources(src):
    """(shard paths, index path, weight map) of the model at `src`: a `.safetensors` file (index
    and weight map None), an index file, or a directory holding one index or one `.safetensors` file."""
    src = os.fspath(src)
    if os.path.isdir(src):
        names = sorted(os.listdir(src))
        indexes = [name for name in names if name.endswith(INDEX_SUFFIX)]
        singles = [name for name in names if name.endswith(".safetensors")]
        if len(indexes) == 1:
            return find_sources(os.path.join(src, indexes[0]))
        if not indexes and len(singles) == 1:
            return [os.path.join(src, singles[0])], None, None
        found = ", ".join(indexes or singles) or "none"
        raise FormatError(
            f"{src}: a model directory must hold one *{INDEX_SUFFIX} or one *.safetensors file (found: {found})"
        )
    if not src.endswith(INDEX_SUFFIX):
        return [src], None, None
    with _durable.open_regular(src) as file:
        try:
            index = json.loads(file.read().decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise FormatError(f"{src}: index is not JSON text ({error})") from None
    weight_map = index.get("weight_map") if isinstance(index, dict) else None
    if not isinstance(weight_map, dict) or not all(isinstance(shard, str) for shard in weight_map.values()):
        raise FormatError(f"{src}: index has no weight_map of tensor names to shard files")
    folder = os.path.dirname(src)
    for name, shard in weight_map.items():
        if os.path.basename(shard) != shard:
            raise FormatError(f"{src}: tensor {name}: shard {shard!r} is not a file name in the index's folder")
    return [os.path.join(folder, shard) for shard in dict.fromkeys(weight_map.values())], src, weight_map


def read_model(src):
    """(shards, index path or None) with every shard's header read and checked, and the index's
    weight map checked against the shards: each tensor in the shard the index names, none twice."""
    paths, index, weight_map = find_sources(src)
    shards = [read_safetensors(path) for path in paths]
    seen = {}
    for shard in shards:
        for tensor in shard.tensors:
            if tensor.name in seen:
                raise FormatError(f"{shard.path}: tensor {tensor.name} is also in {seen[tensor.name]}")
            seen[tensor.name] = shard.path
    if index is not None:
        folder = os.path.dirname(index)
        for name, shard in weight_map.items():
            if seen.get(name) != os.path.join(folder, shard):
                raise FormatError(f"{index}: tensor {name} is not in its shard {shard}")
        for name, path in seen.items():
            if name not in weight_map:
                raise FormatError(f"{path}: tensor {name} is missing from the index {index}")
    return shards, index


def model_metadata(shards, folder):
    """The ZELK metadata of a model: the shards' __metadata__, then the config files found in
    `folder`, each as text under its file name."""
    metadata = {}
    for shard in shards:
        for key, value in shard.metadata.items():
            if key.startswith(LAYOUT_KEY_PREFIXES):
                raise FormatError(f"{shard.path}: __metadata__ key {key} is reserved for the ZELK layout")
            metadata.setdefault(key, value)
    for name in CONFIG_FILES:
        path = os.path.join(folder, name)
        if name not in metadata and os.path.isfile(path):
            with _durable.open_regular(path) as file:
                try:
                    metadata[name] = file.read().decode("utf-8")
                except UnicodeDecodeError:
                    raise FormatError(f"{path}: not UTF-8 text") from None
    return metadata


def to_zelk(
    src,
    dst,
    *,
    level=3,
    checksum="crc32",
    min_ratio=saving.DEFAULT_MIN_RATIO,
    shuffle=saving.DEFAULT_SHUFFLE,
    chunk_bytes=None,
    keep_shards=False,
    workers=None,
    progress=False,
):
    """Converts the safetensors model at `src` into the ZELK file `dst` (with `keep_shards`, into
    one ZELK file per shard in the directory `dst`, named after the shard). `level` 0 stores every
    tensor raw, any other is the zstd level tried on each tensor, kept when it is at most
    `min_ratio` of the raw size; `shuffle` and `chunk_bytes` as for `zelkio.save`; `checksum` is
    "crc32", "sha256" or None. `progress` (True for a bar on a terminal, or a callable(done,
    total)) follows the tensor bytes converted. Returns the list of files written."""
    if checksum not in CHECKSUM_TYPES:
        raise ValueError(f"checksum must be 'crc32', 'sha256' or None, not {checksum!r}")
    if not 0 < min_ratio <= 1:
        raise ValueError(f"min_ratio must be in (0, 1], not {min_ratio}")
    if shuffle not in saving.SHUFFLE_CHOICES:
        raise ValueError(f"shuffle must be True, 'auto' or None, not {shuffle!r}")
    if chunk_bytes is not None and chunk_bytes < 1:
        raise ValueError(f"chunk_bytes must be at least 1, not {chunk_bytes}")
    shards, index = read_model(src)
    folder = os.path.dirname(index or shards[0].path)
    metadata = model_metadata(shards, folder)
    dst = os.fspath(dst)
    total = sum(tensor.end - tensor.begin for shard in shards for tensor in shard.tensors)
    with reporter(progress, total, "convert") as advance:
        options = {
            "level": level,
            "checksum": checksum,
            "min_ratio": min_ratio,
            "shuffle": saving.SHUFFLE_CHOICES[shuffle],
            "chunk_bytes": chunk_bytes or 0,
            "workers": workers,
            "advance": advance,
        }
        if not keep_shards:
            _write_zelk(dst, [entry for shard in shards for entry in _entries(shard)], metadata, **options)
            return [dst]
        os.makedirs(dst, exist_ok=True)
        written = []
        for shard in shards:
            target = os.path.join(dst, os.path.basename(shard.path).removesuffix(".safetensors") + ".zelk")
            _write_zelk(target, _entries(shard), model_metadata([shard], folder), **options)
            written.append(target)
        return written


def _entries(shard):
    """The tensor dicts of `encode_file_tensors` and `write_file` for the tensors of one shard,
    pointing at their bytes in it."""
    return [
        {
            "name": tensor.name,
            "logical_dtype": tensor.dtype,
            "shape": list(tensor.shape),
            "logical_nbytes": tensor.end - tensor.begin,
            "stored_nbytes": tensor.end - tensor.begin,
            "src_filename": shard.path,
            "src_offset": shard.data_start + tensor.begin,
        }
        for tensor in shard.tensors
    ]


def _write_zelk(dst, entries, metadata, *, level, checksum, min_ratio, shuffle, chunk_bytes, workers, advance):
    """Writes the tensors `entries` describe, straight from their source files: compressed and
    checksummed from the files mapped by the writer, raw payloads copied file to file by the kernel."""
    files = {}
    try:
        for source in dict.fromkeys(entry["src_filename"] for entry in entries):
            files[source] = _durable.open_regular(source)  # closed below, after the write
        items = [
            (
                entry["name"],
                entry["logical_dtype"],
                entry["shape"],
                None,  # the bytes are in the source file
                entry["logical_nbytes"],
                files[entry["src_filename"]].fileno(),
                entry["src_offset"],
            )
            for entry in entries
        ]
        saving.write_items(
            dst,
            items,
            metadata,
            DEFAULT_ALIGNMENT,
            compress=level != 0,
            level=level,
            min_ratio=min_ratio,
            shuffle=shuffle,
            chunk_bytes=chunk_bytes,
            checksum_type=CHECKSUM_TYPES[checksum],
            workers=workers or os.cpu_count() or 1,
            advance=advance,
        )
    finally:
        for file in files.values():
            file.close()


def to_safetensors(src, dst, *, workers=None, progress=False):
    """Converts the ZELK file `src` into the safetensors file `dst`: tensors in file order, each
    decoded and checked against its checksum; metadata values as strings (text as it is, others
    as JSON), except the layout keys and the config files, which are written beside `dst` where
    no such file is yet. `progress` as for `to_zelk`. Returns the list of files written."""
    from . import zelk  # numpy comes with it: only this direction needs it

    src, dst = os.fspath(src), os.fspath(dst)
    with _durable.open_regular(src) as file:
        fd = file.fileno()
        info = zelk.parse(fd, src)
        integrity.check_header_digest(fd, src, info)
        records = [zelk.TensorRecord._make(record) for record in info["tensor_records"]]
        for record in records:
            if tensor_nbytes(record.dtype, record.shape) is None:
                raise FormatError(
                    f"{src}: tensor {record.name}: dtype {record.dtype} with shape {record.shape} "
                    "has no safetensors form"
                )
        header, configs = _safetensors_header(integrity.without_integrity_keys(info["metadata"]), records)
        folder = os.path.dirname(os.path.abspath(dst))
        with _durable.Scratch(dst) as work:
            whole = work.new_file()
            total = sum(record.logical_nbytes for record in records)
            with open(whole, "wb") as out, reporter(progress, total, "convert") as advance:
                out.write(header)
                for data in _decoded(fd, src, info, records, workers or os.cpu_count() or 1):
                    out.write(data)
                    advance(len(data))
            work.publish(whole)
    written = [dst]
    for name, text in configs.items():
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
            written.append(path)
    return written


def _safetensors_header(metadata, records):
    """(the header bytes with their length in front, {config file name: text}). The header is
    compact JSON padded with spaces to a multiple of 8 bytes, __metadata__ first when there is any."""
    strings, configs = {}, {}
    for key, value in metadata.items():
        if key in CONFIG_FILES and isinstance(value, str):
            configs[key] = value
        elif not key.startswith(LAYOUT_KEY_PREFIXES):
            strings[key] = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    header = {"__metadata__": strings} if strings else {}
    offset = 0
    for record in records:
        header[record.name] = {
            "dtype": record.dtype,
            "shape": record.shape,
            "data_offsets": [offset, offset + record.logical_nbytes],
        }
        offset += record.logical_nbytes
    text = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    text += b" " * (-len(text) % HEADER_SIZE_BYTES)
    return struct.pack("<Q", len(text)) + text, configs


def _decoded(fd, path, info, records, workers):
    """The decoded bytes of each tensor, in order, decoded on `workers` threads with at most twice
    that many tensors held at once."""

    import numpy as np

    from . import zelk

    def decode(record):
        array = np.empty(record.logical_nbytes, np.uint8)
        if record.logical_nbytes:
            zelk.decode_into(fd, path, info, record, array.ctypes.data)
        return array

    window = 2 * workers
    with ThreadPoolExecutor(workers) as pool:
        pending = [pool.submit(decode, record) for record in records[:window]]
        for position in range(len(records)):
            data = pending[position].result()
            pending[position] = None  # release it as soon as it is written
            if position + window < len(records):
                pending.append(pool.submit(decode, records[position + window]))
            yield data
