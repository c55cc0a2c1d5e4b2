"""
zelkio private native module: what the public cpp table does not hold
"""

from __future__ import annotations

import collections.abc
import typing

import numpy
import numpy.typing

__all__: list[str] = [
    "FileMapping",
    "RemoteFile",
    "ReplacementFile",
    "ChunkRecord",
    "TensorRecord",
    "TensorTable",
    "ZelkFile",
    "amend",
    "cached_fraction",
    "container_parse_count",
    "dtype_bits",
    "gpu_runtime_found",
    "is_remote_location",
    "last_remote_load_buffer_bytes",
    "library_versions",
    "load_gpu_runtime",
    "load_kv_entries",
    "load_table",
    "load_tensors",
    "map_file",
    "open_remote",
    "open_zelk",
    "parse_kv_fd",
    "parse_zelk_fd",
    "repair",
    "use_anonymous_temporaries",
    "write_file_into",
    "write_kv",
    "write_zelk",
    "zstd_compress",
]

class FileMapping:
    """
    A private mapping of a whole file (map_file): tensors loaded in place are views of it
    and keep it alive. Writes to them change private copies of their pages, never the file.
    """
    @property
    def path(self) -> str: ...

class RemoteFile:
    """
    An object in an S3-compatible store or on an HTTP(S) server, opened by open_remote:
    its size and ETag are known, every read is a checked ranged GET of that version.
    """
    def __repr__(self) -> str: ...
    def pread(
        self, length: typing.SupportsInt | typing.SupportsIndex, offset: typing.SupportsInt | typing.SupportsIndex
    ) -> bytes:
        """
        Up to `length` bytes at `offset`, as os.pread gives them.
        """
    def read_into(
        self,
        offset: typing.SupportsInt | typing.SupportsIndex,
        address: typing.SupportsInt | typing.SupportsIndex,
        length: typing.SupportsInt | typing.SupportsIndex,
    ) -> int:
        """
        Reads up to `length` bytes at `offset` into memory at `address`; returns the count (fewer
        only past the end). OSError naming the object, range and status when a request fails.
        """
    def statistics(self) -> dict:
        """
        Requests, retried attempts and body bytes since the object was opened.
        """
    @property
    def etag(self) -> str: ...
    @property
    def name(self) -> str:
        """
        The location without query or credentials.
        """
    @property
    def size(self) -> int: ...

class ReplacementFile:
    """
    A new file that takes the place of `path` only when committed, written as a temporary in its
    directory: anonymous where the file system allows (nothing survives a killed process), else a
    hidden name that the next writer in that directory removes. A symlink at `path` is followed and
    kept; a device, FIFO or socket is refused (OSError '<path>: not a regular file'). With
    replace=False nothing at `path` is ever touched: commit() returns False when the name is taken.
    A context manager that discards the file unless committed.
    """
    def __init__(self, path: str, replace: bool = True) -> None: ...
    def __enter__(self) -> ReplacementFile: ...
    def __exit__(self, *args: typing.Any) -> None: ...
    def commit(self) -> bool:
        """
        Syncs the file and puts it in place, then syncs the directory; False when replace=False and
        the name is taken.
        """
    def discard(self) -> None: ...
    @property
    def fd(self) -> int:
        """
        descriptor open for reading and writing
        """
    @property
    def path(self) -> str:
        """
        a path by which this process can open the uncommitted file
        """

class ChunkRecord:
    """
    One chunk of a chunked tensor (payload_offset counts from the data section's start).
    """
    def __init__(
        self,
        tensor_id: typing.SupportsInt | typing.SupportsIndex,
        chunk_id: typing.SupportsInt | typing.SupportsIndex,
        logical_offset: typing.SupportsInt | typing.SupportsIndex,
        logical_nbytes: typing.SupportsInt | typing.SupportsIndex,
        payload_offset: typing.SupportsInt | typing.SupportsIndex,
        stored_nbytes: typing.SupportsInt | typing.SupportsIndex,
        codec: typing.SupportsInt | typing.SupportsIndex,
        flags: typing.SupportsInt | typing.SupportsIndex,
        checksum_type: typing.SupportsInt | typing.SupportsIndex,
        checksum: bytes,
    ) -> None: ...
    @property
    def tensor_id(self) -> int: ...
    @property
    def chunk_id(self) -> int: ...
    @property
    def logical_offset(self) -> int: ...
    @property
    def logical_nbytes(self) -> int: ...
    @property
    def payload_offset(self) -> int: ...
    @property
    def stored_nbytes(self) -> int: ...
    @property
    def codec(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def checksum_type(self) -> int: ...
    @property
    def checksum(self) -> bytes: ...

class TensorRecord:
    """
    One tensor of a parse (payload_offset counts from the data section's start); a
    chunked tensor's bytes are described by its chunks, in logical order.
    """
    def __init__(
        self,
        name: str,
        index: typing.SupportsInt | typing.SupportsIndex,
        dtype: str,
        shape: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
        payload_offset: typing.SupportsInt | typing.SupportsIndex,
        logical_nbytes: typing.SupportsInt | typing.SupportsIndex,
        stored_nbytes: typing.SupportsInt | typing.SupportsIndex,
        flags: typing.SupportsInt | typing.SupportsIndex,
        codec: typing.SupportsInt | typing.SupportsIndex,
        shuffle_elem_size: typing.SupportsInt | typing.SupportsIndex,
        checksum_type: typing.SupportsInt | typing.SupportsIndex,
        checksum: bytes,
        storage_format: str = "raw_dense",
        chunks: collections.abc.Sequence[ChunkRecord] = [],
    ) -> None: ...
    def chunk_run(
        self, first: typing.SupportsInt | typing.SupportsIndex, end: typing.SupportsInt | typing.SupportsIndex
    ) -> TensorRecord:
        """
        The chunks that start in logical bytes [first, end), as a tensor of their own whose logical
        bytes count from `first`.
        """
    @property
    def name(self) -> str: ...
    @property
    def index(self) -> int: ...
    @property
    def dtype(self) -> str: ...
    @property
    def shape(self) -> list[int]: ...
    @property
    def storage_format(self) -> str: ...
    @property
    def is_chunked(self) -> bool: ...
    @property
    def payload_offset(self) -> int: ...
    @property
    def logical_nbytes(self) -> int: ...
    @property
    def stored_nbytes(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def codec(self) -> int: ...
    @property
    def shuffle_elem_size(self) -> int: ...
    @property
    def checksum_type(self) -> int: ...
    @property
    def checksum(self) -> bytes: ...
    @property
    def chunks(self) -> list[ChunkRecord]: ...

class TensorTable:
    """
    The tensor directory of a parse (parse_zelk_fd's tensor_records): a sequence of
    TensorRecords, each made when asked for.
    """
    def __getitem__(self, position: typing.SupportsInt | typing.SupportsIndex) -> TensorRecord: ...
    def __len__(self) -> int: ...
    def data_end(self) -> int:
        """
        Where the last stored byte of any tensor or chunk ends, counted from the data section's
        start (0 when none has any).
        """
    def dtype_set(self, selection: typing.Any = None) -> set:
        """
        The set of ZELK dtype names among the tensors at positions `selection` (default: all).
        """
    def dtypes(self, selection: typing.Any = None) -> list:
        """
        ZELK dtype names of the tensors at positions `selection` (default: all).
        """
    def empty_payload_beyond(self, room: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        """
        The position of the first tensor whose empty payload (not chunked) lies beyond `room` bytes
        of the data section, None when there is none.
        """
    def host_arrays(
        self,
        selection: typing.Any,
        holders: dict,
        allocate: collections.abc.Callable,
        small_limit: typing.SupportsInt | typing.SupportsIndex,
        alignment: typing.SupportsInt | typing.SupportsIndex,
        mapping: typing.Any = None,
    ) -> tuple:
        """
        (arrays, addresses): new host memory for the tensors at positions `selection` (None: all),
        each a numpy array of its holder dtype (`holders`: ZELK dtype name -> numpy dtype) in its
        shape, or of its bytes as flat uint8 when `holders` lacks its dtype, and a uint64 array of
        their first bytes' addresses, each a multiple of `alignment`. Tensors under `small_limit`
        bytes are views of one block; each other one has a block of its own. A block under
        `small_limit` bytes comes from numpy's allocator, a larger one from allocate(nbytes),
        a writable uint8 array starting on a multiple of `alignment`. With `mapping` (map_file of
        the table's file), each tensor whose bytes the file holds as they are (raw, unshuffled,
        chunks back to back) is a view of the mapping instead, its address 0 (load_table with the
        mapping verifies it in place).
        """
    def host_tensors(
        self,
        selection: typing.Any,
        prototypes: dict,
        from_dlpack: collections.abc.Callable,
        allocate: collections.abc.Callable,
        small_limit: typing.SupportsInt | typing.SupportsIndex,
        alignment: typing.SupportsInt | typing.SupportsIndex,
        mapping: typing.Any = None,
    ) -> tuple:
        """
        host_arrays, but each tensor a framework's own, made in this one call: from_dlpack(capsule) of
        a DLPack capsule of its bytes, typed as `prototypes[dtype name].__dlpack__()` says (an
        empty tensor of the framework's type per ZELK dtype; flat unsigned bytes for a dtype not in
        it). Each tensor keeps the memory it views alive.
        """
    def logical_nbytes(self, selection: typing.Any = None) -> numpy.typing.NDArray[numpy.uint64]:
        """
        Decoded sizes of the tensors at positions `selection` (default: all), a uint64 array.
        """
    def names(self) -> list:
        """
        Tensor names in file order.
        """

class ZelkFile:
    """
    A ZELK file open for reading (made by open_zelk): its descriptor, amendment and
    tensor decoding. The parse itself comes with it from open_zelk.
    """
    def amendment(self) -> dict:
        """
        The pairs of the amendment in effect whose values the saved metadata lacks or holds with
        another type or value (an int is not a bool, [1, 0] is not [True, False]), in the order of
        the metadata; {} when the file was never amended.
        """
    def close(self) -> None:
        """
        Closes the file (tensors loaded in place keep its mapping); later calls raise ValueError.
        """
    def fileno(self) -> int:
        """
        The descriptor the file is open at (valid until close).
        """
    def header_sha256(self) -> str:
        """
        The SHA-256 of the file's bytes from its start to its data section, as lower-case hex: what
        a save records as the header digest.
        """
    def sha256(
        self, offset: typing.SupportsInt | typing.SupportsIndex, length: typing.SupportsInt | typing.SupportsIndex
    ) -> bytes:
        """
        The SHA-256 of `length` bytes of the file at `offset` (from its start), read without the GIL.
        """
    def crc32(
        self, offset: typing.SupportsInt | typing.SupportsIndex, length: typing.SupportsInt | typing.SupportsIndex
    ) -> int:
        """
        The CRC-32 of `length` bytes of the file at `offset` (from its start), read without the GIL.
        """
    def load(
        self,
        selection: typing.Any,
        destinations: typing.Any,
        threads: typing.SupportsInt | typing.SupportsIndex = 1,
        gpu: bool = False,
        block_size: typing.SupportsInt | typing.SupportsIndex = 1048576,
        mapping: typing.Any = None,
        progress: typing.Any = None,
    ) -> None:
        """
        Decodes and verifies the tensors at positions `selection` of the table (None: all) into
        `destinations` (one address per tensor, a sequence or a uint64 array; host memory, or with
        `gpu` device memory), or only verifies them with destinations None, on `threads` threads.
        Raises zelkio.ChecksumError or zelkio.FormatError naming the file and tensor, OSError when a
        read fails, RuntimeError when a GPU copy fails. With `mapping` (this file's mapping()), raw
        bytes come from it and a tensor of address 0 is verified where the mapping holds it.
        `progress`, a callable, is called with the logical bytes done since its last call while
        the load runs (one load however often).
        """
    def mapping(self) -> FileMapping:
        """
        A FileMapping (map_file) of the whole file, made on first use: the memory of the tensors
        loaded in place, which keep it alive after the file is closed.
        """
    def read_arrays(
        self,
        selection: typing.Any,
        holders: dict,
        allocate: collections.abc.Callable,
        small_limit: typing.SupportsInt | typing.SupportsIndex,
        alignment: typing.SupportsInt | typing.SupportsIndex,
        threads: typing.SupportsInt | typing.SupportsIndex = 1,
        paired: typing.Any = None,
        mapped: bool = False,
        keys: typing.Any = None,
    ) -> typing.Any:
        """
        The tensors at positions `selection` (None: all) decoded and verified into new host arrays
        (made as TensorTable.host_arrays makes them), on `threads` threads; a tensor whose dtype is
        in the set `paired` comes as (dtype name, array), a packed dtype's (F4) array shaped as its
        packed bytes (two elements a byte along an even last axis, else flat). With `mapped`,
        tensors stored as they are are views of the file's mapping(), verified where they lie. A
        list, or with `keys` (a list of one key a position) a dict of the arrays by key. On more
        than one thread the arrays are made while the load runs.
        """
    def read_tensors(
        self,
        selection: typing.Any,
        prototypes: dict,
        from_dlpack: collections.abc.Callable,
        allocate: collections.abc.Callable,
        small_limit: typing.SupportsInt | typing.SupportsIndex,
        alignment: typing.SupportsInt | typing.SupportsIndex,
        threads: typing.SupportsInt | typing.SupportsIndex = 1,
        mapped: bool = False,
        keys: typing.Any = None,
    ) -> typing.Any:
        """
        read_arrays, but each tensor a framework's own, made as TensorTable.host_tensors makes them
        (packed dtypes as their flat bytes): allocation and decoding in one call.
        """
    def saved_metadata(self) -> dict:
        """
        The metadata as saved, before any amendment.
        """

def amend(
    path: str,
    set: dict,
    drop: collections.abc.Sequence[str] = [],
    replace: bool = False,
    carried: collections.abc.Sequence[str] = [],
) -> int:
    """
    Amends the ZELK file at `path` under its exclusive lock with one parse: `set` over the
    amendment in effect (over none with `replace`), the keys of `drop` left out, the keys of
    `carried` kept whatever the others say. A torn amendment at its end is cut off first; a
    damaged one raises DamagedAmendmentError. Returns the new generation.
    """

def cached_fraction(fd: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
    """
    The share of the regular file open at `fd` that the page cache holds now (1.0 for an empty
    file), None when the system cannot tell.
    """

def container_parse_count() -> int:
    """
    ZELK container parses begun in this process so far.
    """

def dtype_bits() -> dict:
    """
    Element size in bits of every dtype the package reads and writes (4 for F4, two a byte), in table order.
    """

def gpu_runtime_found() -> bool:
    """
    Whether load_gpu_runtime has taken a CUDA or HIP runtime.
    """

def library_versions() -> dict:
    """
    Versions of the compression and crypto libraries the core was built against.
    """

def load_gpu_runtime(cudart_lib_name: str = "") -> None:
    """
    Loads a GPU runtime into the core's runtime table, which load_tensors(gpu=True) uses (one
    table per process: cpp's load_library_functions fills the same one). Without a name, a
    runtime the process has loaded already (a framework's) is taken, else the default names are
    tried.
    """

def load_kv_entries(
    fd: typing.SupportsInt | typing.SupportsIndex,
    path: str,
    data_start: typing.SupportsInt | typing.SupportsIndex,
    entries: list,
    destinations: typing.Any,
    threads: typing.SupportsInt | typing.SupportsIndex = 1,
) -> None:
    """
    Decodes and verifies the `entries` (entry dicts of parse_kv_fd, whose payload_offset counts from
    `data_start`) of the cache open at `fd` into `destinations` (one host address per entry; None to
    verify only), on `threads` threads. Raises zelkio.ChecksumError or zelkio.FormatError naming the
    file and entry, OSError when a read fails.
    """

def load_table(
    fd: typing.SupportsInt | typing.SupportsIndex | RemoteFile,
    path: str,
    table: TensorTable,
    selection: typing.Any,
    destinations: typing.Any,
    threads: typing.SupportsInt | typing.SupportsIndex = 1,
    gpu: bool = False,
    block_size: typing.SupportsInt | typing.SupportsIndex = 1048576,
    mapping: typing.Any = None,
    progress: typing.Any = None,
) -> None:
    """
    load_tensors over the tensors of a TensorTable at positions `selection` (None: all), read
    from the file open at `fd` that was parsed into it; `destinations` one address per tensor
    (a sequence or a uint64 array), or None to verify only (in place, with `mapping`).
    """

def load_tensors(
    fd: typing.SupportsInt | typing.SupportsIndex | RemoteFile,
    path: str,
    data_start: typing.SupportsInt | typing.SupportsIndex,
    records: list[TensorRecord],
    destinations: typing.Any,
    threads: typing.SupportsInt | typing.SupportsIndex = 1,
    gpu: bool = False,
    block_size: typing.SupportsInt | typing.SupportsIndex = 1048576,
    mapping: typing.Any = None,
    progress: typing.Any = None,
) -> None:
    """
    Decodes the tensors `records` (TensorRecords of a parse whose data section starts at
    `data_start`) of the file open at `fd` into `destinations` (one address per record, host
    memory or with `gpu` device memory; None to verify only), on `threads` threads, verifying
    every checksum and zstd frame. Raises zelkio.ChecksumError or zelkio.FormatError naming the
    file and tensor, OSError when a read fails, RuntimeError when a GPU copy fails. With `mapping`
    (map_file of the same file), a raw tensor without destination is verified where it lies
    (untouched without a checksum) and GPU destinations get raw bytes from the mapping; a file cut short
    under the mapping fails the load with zelkio.FormatError instead of a fault. `progress`, a
    callable, is called with the logical bytes done since its last call while the load runs.
    """

def map_file(fd: typing.SupportsInt | typing.SupportsIndex, path: str) -> FileMapping:
    """
    A FileMapping of the whole regular file open at `fd` (`path` names it in messages).
    Raises ValueError for anything but a regular file, OSError when it cannot be mapped.
    """

def open_zelk(path: str, whole: bool = False, remote_settings: typing.Any = None, name: str = "") -> tuple:
    """
    Opens the ZELK file at `path` and parses it once under its shared lock: (ZelkFile, parse),
    or with `remote_settings` (open_remote's) the object at the s3:// or http(s):// location `path`
    (the parse's 'remote' is then its RemoteFile, else None),
    the parse as parse_zelk_fd gives it plus 'names' (tensor names in file order), 'tail' (what
    follows the last whole amendment: state 'whole', 'torn' or 'foreign', file_size, data_end,
    committed_end, generation, description) and 'header_digest_checked'. A torn amendment is read
    past (with `whole`, it raises zelkio.errors.TornAmendmentError); a damaged one raises
    DamagedAmendmentError, a recorded header digest that differs from the file's bytes
    FormatError. Errors name a local file `name`, or `path` when `name` is empty.
    """

def parse_kv_fd(
    fd: typing.SupportsInt | typing.SupportsIndex, path: str, file_size: typing.SupportsInt | typing.SupportsIndex
) -> dict:
    """
    parse_kv_fd of cpp: the ZELKKV cache open at `fd` as a dict (version, metadata, entries,
    payload_offset). Raises zelkio.FormatError for a file that is not a valid cache, OSError when a
    read fails.
    """

def parse_zelk_fd(
    fd: typing.SupportsInt | typing.SupportsIndex | RemoteFile,
    path: str,
    file_size: typing.SupportsInt | typing.SupportsIndex,
) -> dict:
    """
    parse_metadata_fd of the file open at `fd`, but for tensor_records: a TensorTable, which makes
    a TensorRecord only when asked for. Raises zelkio.FormatError for a file that is not a valid
    container, OSError when a read fails.
    """

def repair(path: str, force: bool = False) -> tuple:
    """
    Cuts a torn amendment off the ZELK file at `path` under its exclusive lock: (size before,
    size after, tail found). A damaged amendment, or bytes that are no amendment, raise
    DamagedAmendmentError unless `force`, which cuts back to the last whole amendment.
    """

def sign_detached(key_pem: str, certificate_pem: str, data: bytes, algorithm: str = "") -> tuple:
    """
    Signs `data` with the private key `key_pem`, which must belong to `certificate_pem`; returns (signature, algorithm). An empty `algorithm` picks sha256-rsa-pss for RSA keys, sha256-ecdsa for EC keys.
    """

def verify_x509_signature_fd(
    leaf_pem: str,
    intermediates_pem: str,
    roots_pem: str,
    fd: typing.SupportsInt | typing.SupportsIndex,
    path: str,
    offset: typing.SupportsInt | typing.SupportsIndex,
    length: typing.SupportsInt | typing.SupportsIndex,
    signature: bytes,
    algorithm: str,
) -> dict:
    """
    verify_x509_signature over the `length` bytes of `fd` at `offset`, read in blocks, never whole.
    """

def use_anonymous_temporaries(enabled: bool) -> None:
    """
    Testing aid: with False, new replacement files are hidden named files, as on a file system
    without O_TMPFILE.
    """

def write_file_into(
    fd: typing.SupportsInt | typing.SupportsIndex,
    path: str,
    tensors: list,
    metadata: dict,
    alignment: typing.SupportsInt | typing.SupportsIndex,
    amendment: dict,
) -> None:
    """
    cpp.write_file into the empty file open at `fd` (messages name `path`), ended by the amendment of
    generation 1 that sets `amendment` and records the header digest, as write_zelk ends its files.
    """

def write_kv(
    path: str,
    entries: list,
    metadata: dict,
    alignment: typing.SupportsInt | typing.SupportsIndex,
) -> None:
    """
    Writes a whole ZELKKV cache from (name, layer_id, kv_role, sequence_id, token_start, token_count, dtype, shape, data, checksum_type) tuples; metadata of every value type.
    """

def write_zelk(
    fd: typing.SupportsInt | typing.SupportsIndex,
    path: str,
    tensors: list,
    metadata: dict,
    alignment: typing.SupportsInt | typing.SupportsIndex,
    compress: bool,
    level: typing.SupportsInt | typing.SupportsIndex,
    min_ratio: typing.SupportsFloat | typing.SupportsIndex,
    shuffle: typing.SupportsInt | typing.SupportsIndex,
    chunk_bytes: typing.SupportsInt | typing.SupportsIndex,
    checksum_type: typing.SupportsInt | typing.SupportsIndex,
    workers: typing.SupportsInt | typing.SupportsIndex,
    progress: typing.Any = None,
    chunk_above: typing.SupportsInt | typing.SupportsIndex = 0,
) -> None:
    """
    Writes a whole ZELK container into the empty file open at fd (messages name path) from tensors (name, dtype, shape, address, nbytes) whose bytes stay valid during the call; a tensor given as (name, dtype, shape, address, nbytes, source_fd, source_offset) has the same bytes at source_offset in the file open at source_fd, from which a raw payload is copied file to file; with address None they are read from that file alone (mapped for the call). shuffle: 0 never, 1 always, 2 when a sample compresses smaller. Tensors above chunk_above bytes (0: above chunk_bytes) are stored as chunks of about chunk_bytes (0: none). progress(logical_bytes) is called after each payload or chunk is written. The file ends with its amendment of generation 1, which records the header digest.
    """

def zstd_compress(data: bytes, level: typing.SupportsInt | typing.SupportsIndex = 3) -> bytes:
    """
    One zstd frame of `data` at `level`, exactly as the encoder stores a compressed tensor.
    """

def is_remote_location(location: str) -> bool:
    """
    Whether `location` is an s3://, http:// or https:// address.
    """

def last_remote_load_buffer_bytes() -> int:
    """
    Bytes of host buffers (not the destinations) the last load of a remote file held.
    """

def open_remote(location: str, settings: dict) -> RemoteFile:
    """
    Opens s3://bucket/key or an http(s) URL with `settings` (endpoint_url, region, access_key,
    secret_key, session_token, bearer_token, ca_bundle, concurrency, chunk_bytes, retries,
    deadline, connect_timeout, low_speed_bytes, low_speed_seconds): one ranged GET that tells
    its size and ETag. OSError naming the location (FileNotFoundError, PermissionError) when
    that fails, RuntimeError when the transport library is missing.
    """
