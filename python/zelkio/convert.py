"""Conversion between model files: ZELK, safetensors (one file, or shards with an index) and torch
checkpoints, tensor bytes unchanged. `convert` picks the direction from DST: a `.zelk` file, a
`.safetensors` file, a `*.safetensors.index.json` or a folder for shards.

Sources: a ZELK file; a `.safetensors` file, a sharded model's `*.safetensors.index.json`, or a
directory holding either; a torch checkpoint (`.pt`, `.pth`, `.bin`, a sharded
`pytorch_model.bin.index.json`, or their directory), read by `torch.load(weights_only=True)`
only, never unpickling arbitrary objects. Every source header is read and checked before
anything is written; safetensors tensors stored raw are copied straight from their byte ranges.
Metadata of a safetensors source (`__metadata__`) becomes text metadata, and `config.json` /
`generation_config.json` found beside the model become text metadata under their file names;
going to safetensors, metadata becomes strings and the config files are written beside DST.

Every output is written as a new file beside it that takes its place only when whole
(`_native.ReplacementFile`), so a failed conversion leaves nothing behind; config files are written
only where nothing of their name stands, never through a symlink.
"""

import contextlib
import json
import os
import pickle
import struct
from collections.abc import Iterable, Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

from . import _bounds, _durable, _native, _remote, _source, saving
from ._extras import require
from ._format import (
    ALIASES_KEY,
    ALIGNMENT_KEY,
    CHECKSUM_TYPES,
    DEFAULT_ALIGNMENT,
    DTYPE_BITS,
    KV_MAGIC,
    LAYOUT_KEYS,
    PACKED_DTYPES,
    SAFETENSORS_DTYPES,
    ZELK_MAGIC,
    aliases_of,
    without_integrity_keys,
)
from .errors import FormatError
from .progress import Progress, reporter

__all__ = [
    "SafetensorsFile",
    "convert",
    "find_sources",
    "read_safetensors",
    "read_torch_model",
    "source_kind",
    "target_kind",
    "to_safetensors",
    "to_zelk",
]

HEADER_SIZE_BYTES = 8
MAX_DIMENSION = 2**63 - 1  # numpy's and torch's sizes are signed 64-bit
MAX_HEADER_BYTES = 100 * 2**20  # a header this long is a damaged length, not a model
CONFIG_FILES = ("config.json", "generation_config.json")
INDEX_SUFFIX = ".safetensors.index.json"
ZIP_MAGIC = b"PK\x03\x04"  # torch.save's archive
PICKLE_PROTOCOL = b"\x80"  # the first byte of a pickle of protocol 2 or later: torch's older format
TORCH_SUFFIXES = (".pt", ".pth", ".bin")
TORCH_INDEX_SUFFIX = ".bin.index.json"
ZELK_INDEX_SUFFIX = ".zelk.index.json"  # names the ZELK shards of a model by tensor, as safetensors' index does
DEFAULT_SHARD_BYTES = 5 * 10**9  # the shard size transformers writes by default
# Lists the __metadata__ keys whose values a conversion from ZELK wrote as JSON, to be read back typed.
TYPED_KEYS_KEY = "zelkio.typed_metadata"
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


def tensor_nbytes(dtype: str, shape: Iterable[int]) -> int | None:
    """Bytes of a tensor of `dtype` and `shape`, or None when the dtype is not one both formats know
    (or an odd number of F4 elements, which the two formats pad differently)."""
    count = 1
    for size in shape:
        count *= size
    if dtype not in SAFETENSORS_DTYPES:
        return None
    if dtype in PACKED_DTYPES:
        return count // 2 if count % 2 == 0 else None
    return count * DTYPE_BITS[dtype] // 8


def read_safetensors(path: str) -> SafetensorsFile:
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
    header = _json_document(header_bytes, f"{path}: not a safetensors file: header", object_pairs_hook=_unique_keys)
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


def _json_document(data: bytes, what: str, **options: Any) -> Any:
    """`data` read as UTF-8 JSON text (`options` as for json.loads); FormatError saying that `what`
    is not JSON text, or is nested too deeply, otherwise."""
    try:
        return json.loads(data.decode("utf-8"), **options)
    except (UnicodeDecodeError, ValueError) as error:
        raise FormatError(f"{what} is not JSON text ({error})") from None
    except RecursionError:
        raise FormatError(f"{what} JSON is nested too deeply") from None


def _unique_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        repeated = next(key for key in keys if keys.count(key) > 1)
        raise ValueError(f"key {repeated!r} appears twice")
    return dict(pairs)


def _checked_tensor(path, name, entry, data_size):
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate, which a JSON escape can spell
        raise FormatError(f"{path}: tensor name {name!r} is not valid UTF-8 text") from None
    where = f"{path}: tensor {name}"
    if not isinstance(entry, dict) or set(entry) != {"dtype", "shape", "data_offsets"}:
        raise FormatError(f"{where}: entry must hold exactly dtype, shape and data_offsets")
    dtype, shape, offsets = entry["dtype"], entry["shape"], entry["data_offsets"]
    if not isinstance(shape, list) or not all(_is_count(size) for size in shape):
        raise FormatError(f"{where}: shape {shape!r} is not a list of non-negative integers")
    if any(size > MAX_DIMENSION for size in shape):
        raise FormatError(f"{where}: shape {shape} has a dimension above 2**63 - 1, which no array can have")
    if not (isinstance(offsets, list) and len(offsets) == 2 and all(map(_is_count, offsets))):
        raise FormatError(f"{where}: data_offsets {offsets!r} is not a pair of non-negative integers")
    begin, end = offsets
    if not isinstance(dtype, str) or dtype not in SAFETENSORS_DTYPES:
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


def find_sources(src: str) -> tuple[list[str], str | None, dict[str, str] | None]:
    """(shard paths, index path, weight map) of the safetensors model at `src`: a `.safetensors`
    file (index and weight map None), an index file, or a directory holding one index or one
    `.safetensors` file."""
    return _find_model_files(src, INDEX_SUFFIX, (".safetensors",))


def _find_model_files(src, index_suffix, file_suffixes):
    """(file paths, index path, weight map) of a model at `src`: one file, an index file ending in
    `index_suffix`, or a directory holding one index or one file ending in one of `file_suffixes`."""
    src = os.fspath(src)
    if os.path.isdir(src):
        names = sorted(os.listdir(src))
        indexes = [name for name in names if name.endswith(index_suffix)]
        singles = [name for name in names if name.endswith(file_suffixes)]
        if len(indexes) == 1:
            return _find_model_files(os.path.join(src, indexes[0]), index_suffix, file_suffixes)
        if not indexes and len(singles) == 1:
            return [os.path.join(src, singles[0])], None, None
        found = ", ".join(indexes or singles) or "none"
        wanted = " or ".join(f"*{suffix}" for suffix in file_suffixes)
        raise FormatError(
            f"{src}: a model directory must hold one *{index_suffix} or one {wanted} file (found: {found})"
        )
    if not src.endswith(index_suffix):
        return [src], None, None
    with _durable.open_regular(src) as file:
        index = _json_document(file.read(), f"{src}: index")
    weight_map = index.get("weight_map") if isinstance(index, dict) else None
    if not isinstance(weight_map, dict) or not all(isinstance(shard, str) for shard in weight_map.values()):
        raise FormatError(f"{src}: index has no weight_map of tensor names to shard files")
    folder = os.path.dirname(src)
    for name, shard in weight_map.items():
        if os.path.basename(shard) != shard:
            raise FormatError(f"{src}: tensor {name}: shard {shard!r} is not a file name in the index's folder")
    return [os.path.join(folder, shard) for shard in dict.fromkeys(weight_map.values())], src, weight_map


def read_model(src: str) -> tuple[list[SafetensorsFile], str | None]:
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


def model_metadata(shards: list[SafetensorsFile], folder: str) -> dict[str, Any]:
    """The ZELK metadata of a model: the shards' __metadata__, then the config files found in
    `folder`, each as text under its file name."""
    metadata = {}
    for shard in shards:
        for key, value in typed_metadata(shard.path, shard.metadata).items():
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
    src: str | os.PathLike[str],
    dst: str | os.PathLike[str],
    *,
    level: int = 3,
    checksum: str | None = "crc32",
    min_ratio: float = saving.DEFAULT_MIN_RATIO,
    shuffle: bool | str | None = saving.DEFAULT_SHUFFLE,
    chunk_bytes: int | None = None,
    keep_shards: bool = False,
    workers: int | None = None,
    progress: Progress = False,
) -> list[str]:
    """Converts the safetensors model at `src` into the ZELK file `dst` (with `keep_shards`, into
    one ZELK file per shard in the directory `dst`, named after the shard, and an index
    `model.zelk.index.json` naming each tensor's file, which `zelkio.load` reads). `level` 0 stores every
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
    _bounds.require_chunk_bytes(chunk_bytes)
    _bounds.require_workers(workers)
    shards, index = read_model(src)
    folder = os.path.dirname(index or shards[0].path)
    metadata = model_metadata(shards, folder)
    aliases = aliases_of(
        metadata, {tensor.name for shard in shards for tensor in shard.tensors}, index or shards[0].path
    )
    dst = os.fspath(dst)
    total = sum(tensor.end - tensor.begin for shard in shards for tensor in shard.tensors)
    with reporter(progress, total, "convert") as advance:
        options = {
            "level": level,
            "checksum": checksum,
            "min_ratio": min_ratio,
            "shuffle": saving.SHUFFLE_CHOICES[shuffle],
            "chunk_bytes": chunk_bytes,
            "workers": workers,
            "advance": advance,
        }
        if not keep_shards:
            _write_zelk(dst, [entry for shard in shards for entry in _entries(shard)], metadata, **options)
            return [dst]
        os.makedirs(dst, exist_ok=True)
        written, weight_map = [], {}
        with contextlib.ExitStack() as pending:
            outputs = []
            for shard in shards:
                target = os.path.join(dst, os.path.basename(shard.path).removesuffix(".safetensors") + ".zelk")
                outputs.append(pending.enter_context(_native.ReplacementFile(target)))
                metadata = _shard_metadata(shard, folder, aliases)
                _write_zelk(target, _entries(shard), metadata, output=outputs[-1], **options)
                written.append(target)
                weight_map.update((tensor.name, os.path.basename(target)) for tensor in shard.tensors)
            _commit_all(outputs)
        index = os.path.join(dst, "model" + ZELK_INDEX_SUFFIX)
        _publish_text(index, json.dumps({"metadata": {"total_size": total}, "weight_map": weight_map}, indent=2) + "\n")
        return [*written, index]


def _shard_metadata(shard, folder, aliases):
    """The metadata of one shard's ZELK file, with the aliases of its own tensors only: a reader
    resolves an alias within the file that holds it."""
    metadata = model_metadata([shard], folder)
    names = {tensor.name for tensor in shard.tensors}
    metadata.pop(ALIASES_KEY, None)
    if own := [[alias, target] for alias, target in aliases.items() if target in names]:
        metadata[ALIASES_KEY] = own
    return metadata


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


def _write_zelk(
    dst, entries, metadata, *, level, checksum, min_ratio, shuffle, chunk_bytes, workers, advance, output=None
):
    """Writes the tensors `entries` describe, straight from their source files: compressed and
    checksummed from the files mapped by the writer, raw payloads copied file to file by the kernel.
    With `output` (a ReplacementFile of `dst`), into it, for the caller to commit."""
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
            output=output,
        )
    finally:
        for file in files.values():
            file.close()


# ----- to safetensors -------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class OutputTensor:
    """A tensor on its way to a safetensors file: its bytes come from the source in order."""

    name: str
    dtype: str
    shape: list
    nbytes: int


def to_safetensors(
    src: str | os.PathLike[str], dst: str | os.PathLike[str], *, workers: int | None = None, progress: Progress = False
) -> list[str]:
    """Converts the ZELK file `src` into the safetensors file `dst` (`shards_to_safetensors` for
    shards): tensors in file order, each decoded and checked against its checksum. Returns the
    list of files written."""
    return _zelk_to_safetensors(src, dst, None, workers, progress)


def _zelk_to_safetensors(src, dst, shard_bytes, workers, progress, storage_options=None):
    from .file import ZelkFile  # numpy comes with it: only this direction needs it

    src = os.fspath(src)
    with ZelkFile(src, storage_options=storage_options) as file:
        records = file.records
        for record in records:
            if tensor_nbytes(record.dtype, record.shape) is None:
                raise FormatError(
                    f"{src}: tensor {record.name}: dtype {record.dtype} with shape {record.shape} "
                    "has no safetensors form"
                )
        tensors = [OutputTensor(r.name, r.dtype, list(r.shape), r.logical_nbytes) for r in records]
        metadata = without_integrity_keys(file.metadata)
        workers = workers or os.cpu_count() or 1
        return _write_safetensors(
            dst, metadata, tensors, _decoded(file, records, workers), [src], shard_bytes, progress
        )


def _write_safetensors(dst, metadata, tensors, data, sources, shard_bytes, progress):
    """Writes `tensors`, whose bytes `data` yields in order, as safetensors at `dst`: one file, or
    with `shard_bytes` shards of at most about that many bytes and their index (DST an index
    file, or a folder: one `model.safetensors` there when it fits one shard). The metadata become
    strings and the config files are written beside the output. Nothing that is a source file is
    written over. Returns the paths written."""
    dst = os.fspath(dst)
    strings, configs = _safetensors_metadata(metadata)
    if shard_bytes is None:
        folder, files = os.path.dirname(os.path.abspath(dst)), [(dst, tensors)]
        index = None
    else:
        folder, files, index = _shard_plan(dst, tensors, shard_bytes)
    outputs = [path for path, _ in files] + ([index] if index else [])
    _refuse_sources(sources, outputs + [os.path.join(folder, name) for name in configs])
    config_paths = _config_targets(folder, configs)
    written = []
    total = sum(tensor.nbytes for tensor in tensors)
    with reporter(progress, total, "convert") as advance, contextlib.ExitStack() as pending:
        outputs = []
        for path, members in files:
            outputs.append(pending.enter_context(_native.ReplacementFile(path)))
            with open(outputs[-1].path, "wb") as out:
                out.write(_safetensors_header(strings, members))
                for _ in members:
                    chunk = next(data)
                    out.write(chunk)
                    advance(len(chunk))
            written.append(path)
        _commit_all(outputs)
    if index is not None:
        weight_map = {tensor.name: os.path.basename(path) for path, members in files for tensor in members}
        text = json.dumps({"metadata": {"total_size": total}, "weight_map": weight_map}, indent=2) + "\n"
        _publish_text(index, text)
        written.append(index)
    for path, text in config_paths.items():
        if not _publish_text(path, text, replace=False):
            raise FormatError(f"{path}: appeared while converting; left as it is")
        written.append(path)
    return written


def _commit_all(outputs):
    """Puts the ReplacementFiles `outputs` in place once every one is whole and synced: a failure or
    an interrupt while they are written leaves the shards and index that stood there as they were,
    not new shards beside an old index (the index is written after them)."""
    for output in outputs:
        os.fsync(output.fd)
    for output in outputs:
        output.commit()


def _shard_plan(dst, tensors, shard_bytes):
    """(folder, [(shard path, tensors)], index path or None) of a sharded output at `dst`."""
    if dst.endswith(".index.json"):
        folder = os.path.dirname(os.path.abspath(dst))
        prefix = os.path.basename(dst).removesuffix(".index.json").removesuffix(".safetensors")
        index = dst
    else:
        folder, prefix, index = dst, "model", os.path.join(dst, "model" + INDEX_SUFFIX)
    groups, size = [[]], 0
    for tensor in tensors:
        if groups[-1] and size + tensor.nbytes > shard_bytes:
            groups.append([])
            size = 0
        groups[-1].append(tensor)
        size += tensor.nbytes
    os.makedirs(folder, exist_ok=True)
    if len(groups) == 1 and not dst.endswith(".index.json"):
        return folder, [(os.path.join(folder, "model.safetensors"), groups[0])], None
    count = len(groups)
    files = [
        (os.path.join(folder, f"{prefix}-{number:05d}-of-{count:05d}.safetensors"), members)
        for number, members in enumerate(groups, 1)
    ]
    return folder, files, index


def _refuse_sources(sources, outputs):
    """FormatError when an output would replace a source file (the same file by any path)."""
    for output in outputs:
        if not os.path.exists(output):
            continue
        for source in sources:
            if os.path.exists(source) and os.path.samefile(source, output):
                raise FormatError(f"{output}: is the source {source} itself; convert into another file")


def _config_targets(folder, configs):
    """{path: text} of the config files to write into `folder`: those not there yet. One that is
    there with other content is refused, before anything is written, and so is a symlink to
    nothing: a config file is never written through a symlink, which could lead out of `folder`."""
    targets = {}
    for name, text in configs.items():
        path = os.path.join(folder, name)
        if not os.path.lexists(path):
            targets[path] = text
            continue
        if not os.path.exists(path):
            raise FormatError(f"{path}: is a symlink to nothing; remove it or convert into another folder")
        with _durable.open_regular(path) as file:
            if file.read() != text.encode("utf-8"):
                raise FormatError(
                    f"{path}: differs from the {name} stored in the model; remove it or convert into another folder"
                )
    return targets


def _publish_text(path, text, replace=True):
    """Puts a file holding `text` at `path`, whole or not at all. With `replace` False, only where
    nothing stands at `path` (else returns False)."""
    with _native.ReplacementFile(path, replace=replace) as output:
        with open(output.path, "w", encoding="utf-8") as file:
            file.write(text)
        return output.commit()


def _safetensors_metadata(metadata):
    """(__metadata__ strings, {config file name: text}). Text stays as it is; other values become
    JSON, and the key TYPED_KEYS_KEY lists them so that the way back restores their types."""
    strings, configs, typed = {}, {}, []
    for key, value in metadata.items():
        if key in CONFIG_FILES and isinstance(value, str):
            configs[key] = value
        elif key == TYPED_KEYS_KEY or key.startswith(LAYOUT_KEY_PREFIXES):
            continue
        elif isinstance(value, str):
            strings[key] = value
        else:
            strings[key] = json.dumps(value, ensure_ascii=False)
            typed.append(key)
    if typed:
        strings[TYPED_KEYS_KEY] = json.dumps(typed, ensure_ascii=False)
    return strings, configs


def typed_metadata(path: str, strings: dict[str, str]) -> dict[str, Any]:
    """The __metadata__ of a safetensors file with the values that a conversion from ZELK wrote as
    JSON (listed under TYPED_KEYS_KEY) given back their types."""
    metadata = dict(strings)
    listed = metadata.pop(TYPED_KEYS_KEY, None)
    if listed is None:
        return metadata
    try:
        keys = json.loads(listed)
        if not isinstance(keys, list):
            raise ValueError("not a list")
        for key in keys:
            metadata[key] = json.loads(metadata[key])
    except (KeyError, TypeError, ValueError, RecursionError) as error:
        raise FormatError(f"{path}: __metadata__ {TYPED_KEYS_KEY} does not list JSON values ({error})") from None
    return metadata


def _safetensors_header(strings, tensors):
    """The header bytes with their length in front: compact JSON padded with spaces to a multiple
    of 8 bytes, __metadata__ first when there is any."""
    header = {"__metadata__": strings} if strings else {}
    offset = 0
    for tensor in tensors:
        header[tensor.name] = {
            "dtype": tensor.dtype,
            "shape": tensor.shape,
            "data_offsets": [offset, offset + tensor.nbytes],
        }
        offset += tensor.nbytes
    text = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    text += b" " * (-len(text) % HEADER_SIZE_BYTES)
    return struct.pack("<Q", len(text)) + text


def _decoded(file, records, workers):
    """The decoded bytes of each tensor of the open ZelkFile `file` (its `records`), in order,
    decoded on `workers` threads with at most twice that many tensors held at once."""

    import numpy as np

    def decode(position):
        array = np.empty(records[position].logical_nbytes, np.uint8)
        if array.size:
            file.decode_positions([position], [array.ctypes.data], workers=1)
        return array

    window = 2 * workers
    with ThreadPoolExecutor(workers) as pool:
        pending = [pool.submit(decode, position) for position in range(min(window, len(records)))]
        for position in range(len(records)):
            data = pending[position].result()
            pending[position] = None  # release it as soon as it is written
            if position + window < len(records):
                pending.append(pool.submit(decode, position + window))
            yield data


# ----- from torch checkpoints -----------------------------------------------------------------------------------


def read_torch_model(src: str) -> tuple[dict[str, Any], list[str], str]:
    """(tensors by name, the checkpoint files, the folder of the model) of the torch checkpoint at
    `src`: a `.pt`, `.pth` or `.bin` file, a sharded model's `pytorch_model.bin.index.json`, or a
    directory holding either. Each file is read by `torch.load(weights_only=True)`, which
    unpickles tensors and plain containers only; the tensors stay mapped from the file."""
    paths, index, weight_map = _find_model_files(src, TORCH_INDEX_SUFFIX, TORCH_SUFFIXES)
    torch = require("torch", "reading torch checkpoints")
    tensors, seen = {}, {}
    for path in paths:
        for name, tensor in _torch_load(torch, path).items():
            if name in seen:
                raise FormatError(f"{path}: tensor {name} is also in {seen[name]}")
            if weight_map is not None and weight_map.get(name) != os.path.basename(path):
                raise FormatError(f"{index}: tensor {name} of {path} is not in the index's weight_map for it")
            seen[name] = path
            tensors[name] = tensor
    for name in weight_map or ():
        if name not in seen:
            raise FormatError(f"{index}: tensor {name} is in none of its shards")
    return tensors, paths, os.path.dirname(os.path.abspath(index or paths[0]))


def _torch_load(torch, path):
    """The state dict in the checkpoint at `path`, tensors by name."""
    with _durable.open_regular(path) as file:
        zipped = file.read(4) == ZIP_MAGIC  # the format torch.save writes; only it can be mapped
    try:
        state = torch.load(path, map_location="cpu", weights_only=True, mmap=zipped)
    except pickle.UnpicklingError as error:
        detail = " ".join(str(error).split())  # torch's whole explanation, on one line
        raise FormatError(
            f"{path}: refused: the pickle holds more than tensors ({detail}); zelkio reads checkpoints "
            "through torch.load(weights_only=True) only and never unpickles arbitrary objects. If you "
            "trust the file, load it yourself and save its state_dict"
        ) from None
    except Exception as error:  # torch.load's failures have no common class
        first = str(error).strip().splitlines()[0] if str(error).strip() else ""
        raise FormatError(
            f"{path}: not a torch checkpoint torch.load can read ({type(error).__name__}: {first})"
        ) from None
    if not isinstance(state, dict):
        raise FormatError(f"{path}: holds a {type(state).__name__}, not a dict of tensors by name")
    for name, value in state.items():
        if not isinstance(name, str):
            raise FormatError(f"{path}: key {name!r} is not a tensor name")
        if not isinstance(value, torch.Tensor):
            raise FormatError(f"{path}: entry {name} is a {type(value).__name__}, not a tensor")
    return state


def _torch_to_zelk(src, dst, options, workers, progress):
    tensors, paths, folder = read_torch_model(src)
    dst = os.fspath(dst)
    _refuse_sources(paths, [dst])
    metadata = model_metadata([], folder)
    saving.save(dst, tensors, metadata, workers=workers, progress=progress, **options)
    return [dst]


def _torch_to_safetensors(src, dst, shard_bytes, workers, progress):
    from .frameworks import element_shape, tensor_bytes

    tensors, paths, folder = read_torch_model(src)
    outputs, arrays = [], []
    for name, tensor in tensors.items():
        dtype, array = tensor_bytes(name, tensor)
        shape = element_shape(dtype, array)
        if tensor_nbytes(dtype, shape) is None:
            raise FormatError(f"{src}: tensor {name}: dtype {dtype} with shape {shape} has no safetensors form")
        outputs.append(OutputTensor(name, dtype, shape, array.nbytes))
        arrays.append(array)
    data = (array.reshape(-1).view("u1") for array in arrays)
    return _write_safetensors(dst, model_metadata([], folder), outputs, data, paths, shard_bytes, progress)


# ----- ZELK to ZELK ---------------------------------------------------------------------------------------------


def _zelk_to_zelk(src, dst, options, workers, progress, storage_options=None):
    """Re-encodes the ZELK file `src` as `dst` with the writer's options: every tensor decoded and
    checked, then written anew; metadata (amendment merged in) kept. Holds the decoded tensors in
    memory at once."""
    from .file import ZelkFile

    src, dst = os.fspath(src), os.fspath(dst)
    _refuse_sources([src], [dst])
    workers = workers or os.cpu_count() or 1
    with ZelkFile(src, storage_options=storage_options) as file:
        records = file.records
        arrays = list(_decoded(file, records, workers))
    metadata = {key: value for key, value in without_integrity_keys(file.metadata).items() if key not in LAYOUT_KEYS}
    items = [
        (record.name, record.dtype, list(record.shape), array.ctypes.data, record.logical_nbytes)
        for record, array in zip(records, arrays)
    ]
    level = options.get("level", 3)
    saving.write_items(
        dst,
        items,
        metadata,
        metadata.get(ALIGNMENT_KEY, DEFAULT_ALIGNMENT),
        compress=level != 0,
        level=level,
        min_ratio=options.get("min_ratio", saving.DEFAULT_MIN_RATIO),
        shuffle=saving.SHUFFLE_CHOICES[options.get("shuffle", saving.DEFAULT_SHUFFLE)],
        chunk_bytes=options.get("chunk_bytes"),
        checksum_type=CHECKSUM_TYPES[options.get("checksum", "crc32")],
        workers=workers,
        progress=progress,
    )
    return [dst]


# ----- choosing the direction -----------------------------------------------------------------------------------

ZELK_OPTIONS = ("level", "checksum", "min_ratio", "shuffle", "chunk_bytes")


def source_kind(src: str | os.PathLike[str], storage_options: Mapping[str, Any] | None = None) -> str:
    """ "zelk", "safetensors" or "torch": what the model at `src` is, by its first bytes, else by
    its name (a directory by the files in it). An s3:// or http(s):// source (reached with
    `storage_options`) is read as ZELK only."""
    src = os.fspath(src)
    if _remote.is_remote(src):
        with _source.opened(src, storage_options) as (remote, name):
            if _source.pread(remote, len(ZELK_MAGIC), 0) != ZELK_MAGIC:
                raise FormatError(f"{name}: convert reads s3:// and http(s):// sources in ZELK only")
        return "zelk"
    if os.path.isdir(src):
        names = os.listdir(src)
        if not any(name.endswith((".safetensors", INDEX_SUFFIX)) for name in names) and any(
            name.endswith((*TORCH_SUFFIXES, TORCH_INDEX_SUFFIX)) for name in names
        ):
            return "torch"
        return "safetensors"
    if os.path.isfile(src):
        with _durable.open_regular(src) as file:
            magic = file.read(len(ZELK_MAGIC))
        if magic == ZELK_MAGIC:
            return "zelk"
        if magic == KV_MAGIC:
            raise FormatError(f"{src}: a ZELKKV cache; convert works on models (ZELK, safetensors, torch)")
        if magic == ZIP_MAGIC or magic[:1] == PICKLE_PROTOCOL:
            return "torch"
    if src.endswith(".zelk"):
        return "zelk"  # named so but not one: the ZELK parser says what is wrong with it
    if src.endswith((*TORCH_SUFFIXES, TORCH_INDEX_SUFFIX)):
        return "torch"
    return "safetensors"


def target_kind(dst: str | os.PathLike[str], keep_shards: bool = False) -> str:
    """ "zelk", "zelk-shards" (one ZELK file per source shard, in the folder `dst`), "safetensors"
    or "safetensors-shards" (an index file, or a folder): what `convert` writes at `dst`."""
    dst = os.fspath(dst)
    if keep_shards:
        if dst.endswith((".zelk", ".safetensors", ".json")) or os.path.isfile(dst):
            raise ValueError(f"keep_shards writes one ZELK file per shard into a folder, not into {dst}")
        return "zelk-shards"
    if dst.endswith(".zelk"):
        return "zelk"
    if dst.endswith(".safetensors"):
        return "safetensors"
    if dst.endswith(INDEX_SUFFIX) or os.path.isdir(dst) or dst.endswith(os.sep):
        return "safetensors-shards"
    raise ValueError(
        f"{dst}: DST must be a .zelk file, a .safetensors file, a *{INDEX_SUFFIX} or a folder (for safetensors shards)"
    )


def inapplicable_options(target: str, given: Iterable[str]) -> list[str]:
    """The names among `given` (options that were set) that do nothing for output `target`."""
    applicable = {
        "zelk": set(ZELK_OPTIONS),
        "zelk-shards": {*ZELK_OPTIONS, "keep_shards"},
        "safetensors": set(),
        "safetensors-shards": {"shard_bytes"},
    }[target]
    return [name for name in given if name not in applicable]


def convert(
    src: str | os.PathLike[str],
    dst: str | os.PathLike[str],
    *,
    level: int | None = None,
    checksum: str | None = None,
    min_ratio: float | None = None,
    shuffle: bool | str | None = None,
    chunk_bytes: int | None = None,
    keep_shards: bool = False,
    shard_bytes: int | None = None,
    workers: int | None = None,
    storage_options: Mapping[str, Any] | None = None,
    progress: Progress = False,
) -> list[str]:
    """Converts the model at `src` (ZELK, safetensors or torch checkpoint, `source_kind`; a ZELK
    object at an s3:// or http(s):// location reached with `storage_options`) into the
    form `dst` names (`target_kind`): a `.zelk` file (with the writer's options, as
    `zelkio.save`: `level` 0 stores every tensor raw), a `.safetensors` file, or safetensors
    shards of at most `shard_bytes` (default 5 GB) with their index. Options that do not apply to
    that output, a source that is the output itself, and safetensors to safetensors are refused
    (ValueError, FormatError). Returns the list of files written."""
    given = {
        name: value
        for name, value in (
            ("level", level),
            ("checksum", checksum),
            ("min_ratio", min_ratio),
            ("shuffle", shuffle),
            ("chunk_bytes", chunk_bytes),
            ("shard_bytes", shard_bytes),
        )
        if value is not None
    }
    if keep_shards:
        given["keep_shards"] = True
    _bounds.require_workers(workers)
    _bounds.require_chunk_bytes(chunk_bytes)
    target = target_kind(dst, keep_shards)
    unused = inapplicable_options(target, given)
    if unused:
        raise ValueError(f"{', '.join(unused)} do not apply when writing {target.replace('-', ' ')} ({dst})")
    kind = source_kind(src, storage_options)
    zelk_options = {name: given[name] for name in ZELK_OPTIONS if name in given}
    if "checksum" in zelk_options and zelk_options["checksum"] == "none":
        zelk_options["checksum"] = None
    if target in ("safetensors", "safetensors-shards"):
        shards = None if target == "safetensors" else shard_bytes or DEFAULT_SHARD_BYTES
        if kind == "zelk":
            return _zelk_to_safetensors(src, dst, shards, workers, progress, storage_options)
        if kind == "torch":
            return _torch_to_safetensors(src, dst, shards, workers, progress)
        raise ValueError(f"{src} is already safetensors; convert writes it as .zelk")
    if kind == "zelk":
        if target == "zelk-shards":
            raise ValueError(f"{src}: keep_shards applies to sharded safetensors models, not to a ZELK file")
        return _zelk_to_zelk(src, dst, zelk_options, workers, progress, storage_options)
    if kind == "torch":
        if target == "zelk-shards":
            raise ValueError(f"{src}: keep_shards applies to sharded safetensors models, not to torch checkpoints")
        return _torch_to_zelk(src, dst, zelk_options, workers, progress)
    paths = find_sources(src)[0]
    _refuse_sources(paths, [os.fspath(dst)])
    return to_zelk(src, dst, **zelk_options, keep_shards=keep_shards, workers=workers, progress=progress)
