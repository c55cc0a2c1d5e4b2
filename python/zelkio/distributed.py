"""Loading one ZELK file into every process of a torch.distributed group.

`load_replicated` gives every rank every tensor. When storage is the bottleneck, each rank reads
only a share of the file: the tensors are dealt out by stored size, identically on every rank from
the parsed directory; each rank decodes and verifies its share, and the shares then travel by
broadcast over the group's backend (gloo on CPU, NCCL between GPUs). When every rank finds the
file in its page cache, reading it costs less than the exchange, and each rank loads it alone. `load_sharded` gives each rank only its slice of
the tensors a plan splits, and shares the rest the same way.

Failures are agreed on before every step that waits for other ranks: each rank reports whether it
could open the file, and later whether its share decoded and verified, through one all-gather; a
failure anywhere makes every rank raise the same `RankFailure`, naming the lowest failing rank and
its message, so no rank is left waiting in a collective. Nothing is broadcast before every share
has passed its checksums. Every collective of a load waits at most `timeout` seconds (default
DEFAULT_TIMEOUT, a minute): a rank that died or is stuck makes every live rank raise
`RankFailure` within it, instead of waiting out the group's own timeout (30 minutes by default).
"""

import datetime
import hashlib
import os
import pickle
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from typing import Any, NamedTuple

import torch
import torch.distributed as dist

from . import _native, _remote, reading
from ._format import CODEC_NONE, COMPRESSED, PACKED_DTYPES, TensorRecord, packed_shape

__all__ = ["RankFailure", "load_replicated", "load_sharded", "plan_shares", "STRATEGIES"]

# How load_replicated moves the file into every rank: "local", each rank reads all of it;
# "exchange", each reads a share and the shares are broadcast; "auto" picks one.
STRATEGIES = ("auto", "local", "exchange")
# "auto" reads locally when every rank's page cache holds at least this share of the file and at
# most LOCAL_READ_COMPRESSED of its stored bytes are zstd frames: a cached raw file maps in place
# at memory speed, well above any exchange between processes, while decoding every frame on
# every rank costs more than decoding 1/N of them and exchanging the rest (docs/performance.md).
LOCAL_READ_CACHED = 0.9
LOCAL_READ_COMPRESSED = 0.1

# Seconds a collective of a load may wait for the other ranks.
DEFAULT_TIMEOUT = 60.0
NOT_THE_SAME = "the file or plan differs from rank 0's (every rank must load the same file with the same plan)"


class RankFailure(RuntimeError):
    """A rank of the group could not open, read or verify the file; every rank raises the same.

    `rank` is the failing rank within the group (the lowest, when several failed), or None when
    the group stopped answering (a rank died or is stuck), `kind` the name of the exception met
    and `message` that exception's text."""

    def __init__(self, rank: int | None, kind: str, message: str) -> None:
        super().__init__(f"{'the group' if rank is None else f'rank {rank}'}: {kind}: {message}")
        self.rank, self.kind, self.message = rank, kind, message

    def __reduce__(self) -> tuple[type, tuple[int | None, str, str]]:
        return type(self), (self.rank, self.kind, self.message)


def load_replicated(
    path: str | os.PathLike[str],
    group: Any = None,
    device: str | torch.device = "cpu",
    *,
    workers: int | None = None,
    strategy: str = "auto",
    timeout: float = DEFAULT_TIMEOUT,
    storage_options: Mapping[str, Any] | None = None,
) -> dict[str, torch.Tensor]:
    """Loads every tensor of the ZELK file at `path` into every rank of `group` (default: the
    default process group). With `strategy` "exchange" each rank reads and verifies about 1/N of
    the stored bytes and receives the rest from the others; with "local" each rank reads and
    verifies the whole file itself; "auto" reads locally when every rank's page cache holds the
    file (LOCAL_READ_CACHED), else exchanges. Returns a dict name -> tensor on `device`, in file
    order. Every rank must call it with the same file and strategy. Raises `RankFailure` on every
    rank when any rank fails, or when the others do not answer a collective within `timeout` seconds.
    `path` may be an s3:// or http(s):// location, reached with `storage_options` as for
    `zelkio.open` ("auto" then exchanges, so the store serves it once)."""
    if strategy not in STRATEGIES:
        raise ValueError(f"strategy must be one of {', '.join(STRATEGIES)}, not {strategy!r}")
    members = _Members(group, timeout)
    if strategy == "auto":
        strategy = _pick_strategy(path, members)
    if strategy == "exchange":
        return load_sharded(path, {}, group, device, workers=workers, timeout=timeout, storage_options=storage_options)
    with members.agreeing():
        with reading.open(path, framework="torch", device=str(device), storage_options=storage_options) as reader:
            members.expect_same(_fingerprint(reader.file.info, {}))
            return reader.get_tensors(workers=workers)


def _pick_strategy(path, members):
    """ "local" when every rank's page cache holds the file and its payloads are stored raw (one
    rank alone always reads), else "exchange"; the same answer on every rank. A remote object is
    exchanged."""
    if members.size == 1:
        return "local"
    if _remote.is_remote(path):
        return "exchange"
    with members.agreeing():
        with reading.open(path) as reader:
            cached = _native.cached_fraction(reader.file.fd)
            compressed = _compressed_share(reader.file.records)
    shares = members.all_gather(0.0 if cached is None else cached)
    return "local" if min(shares) >= LOCAL_READ_CACHED and compressed <= LOCAL_READ_COMPRESSED else "exchange"


def _compressed_share(records):
    """The share of the stored bytes that are zstd frames."""
    parts = []  # (stored bytes, flags, codec) of each payload
    for record in records:
        if record.is_chunked:
            parts += [(chunk.stored_nbytes, chunk.flags, chunk.codec) for chunk in record.chunks]
        else:
            parts.append((record.stored_nbytes, record.flags, record.codec))
    stored = sum(size for size, _, _ in parts)
    compressed = sum(size for size, flags, codec in parts if flags & COMPRESSED and codec != CODEC_NONE)
    return compressed / stored if stored else 0.0


def load_sharded(
    path: str | os.PathLike[str],
    plan: Mapping[str, int] | Callable[[str, tuple[int, ...]], int | None],
    group: Any = None,
    device: str | torch.device = "cpu",
    *,
    workers: int | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    storage_options: Mapping[str, Any] | None = None,
) -> dict[str, torch.Tensor]:
    """Loads the ZELK file at `path` for tensor parallelism: a tensor the `plan` splits along a
    dimension comes to each rank as its part only, read alone by that rank; every other tensor
    comes whole to every rank, as with `load_replicated`.

    `plan` is a dict name -> dimension (names it lacks are replicated), or a callable taking
    (name, shape) and returning a dimension or None. Rank r of N gets part r of
    `torch.tensor_split(tensor, N, dim)`: parts differ by at most one index, the first ones larger.
    Returns a dict name -> tensor on `device`, in file order. Raises `RankFailure` on every rank
    when any rank fails, including a plan naming a tensor the file lacks or a dimension it has not,
    or when the others do not answer a collective within `timeout` seconds. `path` and
    `storage_options` as for `load_replicated`."""
    members = _Members(group, timeout)
    device = torch.device(device)
    # Where the shares travel: NCCL moves only device memory, gloo either.
    exchange_device = members.exchange_device(device)
    with ExitStack() as cleanup:
        with members.agreeing():
            reader = cleanup.enter_context(reading.open(path, framework="torch", storage_options=storage_options))
            records = reader.file.records
            aliases = reader.aliases
            split_dims = _split_dims(reader.path, records, plan)
            pieces = list(_pieces(record for record in records if record.name not in split_dims))
            shares = plan_shares([piece.stored for piece in pieces], members.size)
            pieces = _joined([(pieces[index], rank) for rank, share in enumerate(shares) for index in share])
            members.expect_same(_fingerprint(reader.file.info, split_dims))
        with members.agreeing():
            tensors = {
                record.name: _empty(reader.framework, record, exchange_device)
                for record in records
                if record.name not in split_dims
            }
            own = [(piece, tensors[piece.record.name]) for piece, owner in pieces if owner == members.rank]
            _decode(reader.file, own, workers)
            for name, dim in split_dims.items():
                tensors[name] = reader.get_slice(name)[_part_index(reader.shape(name), dim, members)]
    if members.size > 1:
        pending = [
            dist.broadcast(
                _bytes_of(tensors[piece.record.name])[piece.start : piece.stop], members.global_rank(owner), group, True
            )
            for piece, owner in pieces
            if piece.stop > piece.start
        ]
        for work in pending:
            members.wait(work)
    result = {record.name: tensors[record.name].to(device) for record in records}
    # Tied names share their tensor's memory (and part), as every reader of the package gives them.
    result.update((alias, result[target].view(result[target].shape)) for alias, target in aliases.items())
    return result


class _Piece(NamedTuple):
    """A unit of the shares: logical bytes [start, stop) of a tensor, `stored` bytes in the file;
    the whole tensor, or a run of its chunks."""

    record: TensorRecord
    start: int
    stop: int
    stored: int
    whole: bool


def _pieces(records):
    """The pieces the shares are dealt from: each chunk of a chunked tensor (so that one large
    tensor is read by many ranks), every other tensor whole."""
    for record in records:
        if record.is_chunked and record.chunks:
            for chunk in record.chunks:
                end = chunk.logical_offset + chunk.logical_nbytes
                yield _Piece(record, chunk.logical_offset, end, chunk.stored_nbytes, False)
        else:
            yield _Piece(record, 0, record.logical_nbytes, record.stored_nbytes, True)


def _joined(owned):
    """(piece, owner) in file order, neighbouring chunks of one tensor with one owner joined into one piece."""
    joined = []
    for piece, owner in sorted(owned, key=lambda item: (item[0].record.index, item[0].start)):
        if joined and not piece.whole and joined[-1][1] == owner and joined[-1][0].record is piece.record:
            last = joined[-1][0]
            piece = last._replace(stop=piece.stop, stored=last.stored + piece.stored)
            joined.pop()
        joined.append((piece, owner))
    return joined


def _decode(file, pieces, workers):
    """Decodes and verifies each (piece, tensor) into its bytes of the tensor. Host tensors are one
    batch of the engine on `workers` threads; device tensors are filled from pinned host memory by
    torch, which knows their runtime, a Python thread each on one engine thread."""
    # Memory of no bytes may have no address; the decoder still checks the payload.
    scratch = torch.empty(1, dtype=torch.uint8)

    def target(piece, host):
        record = piece.record if piece.whole else piece.record.chunk_run(piece.start, piece.stop)
        return record, host.data_ptr() or scratch.data_ptr()

    on_host = [(piece, tensor) for piece, tensor in pieces if tensor.device.type == "cpu"]
    if on_host:
        file.decode_all(
            [target(piece, _bytes_of(tensor)[piece.start : piece.stop]) for piece, tensor in on_host], workers=workers
        )

    def to_device(piece, tensor):
        device_bytes = _bytes_of(tensor)[piece.start : piece.stop]
        host = torch.empty(device_bytes.numel(), dtype=torch.uint8, pin_memory=True)
        file.decode_all([target(piece, host)], workers=1)
        device_bytes.copy_(host)

    on_device = [(piece, tensor) for piece, tensor in pieces if tensor.device.type != "cpu"]
    with ThreadPoolExecutor(workers or os.cpu_count() or 1) as pool:
        # Consuming the results raises the first failure, in file order.
        list(pool.map(to_device, *zip(*on_device)) if on_device else ())


def _empty(framework, record, device):
    """A new tensor for `record` on `device`; packed F4 two elements an item along its last axis."""
    if record.dtype in PACKED_DTYPES:
        return torch.empty(packed_shape(record.shape, record.logical_nbytes), dtype=torch.uint8, device=device).view(
            framework.dtypes[record.dtype]
        )
    return torch.empty(record.shape, dtype=framework.dtypes[record.dtype], device=device)


def plan_shares(sizes: Sequence[int], count: int) -> list[list[int]]:
    """Deals items of the given sizes out to `count` ranks so that each gets about the same total:
    largest first, each to the rank holding the least so far (the lower rank on ties). Returns one
    list of item indexes per rank, each in ascending order. Depends only on its arguments, so every
    rank computes the same shares."""
    totals = [0] * count
    shares = [[] for _ in range(count)]
    for index in sorted(range(len(sizes)), key=lambda i: (-sizes[i], i)):
        rank = min(range(count), key=lambda r: (totals[r], r))
        shares[rank].append(index)
        totals[rank] += sizes[index]
    return [sorted(share) for share in shares]


class _Members:
    """This process's place in the group, and the status exchanges between the group's ranks."""

    def __init__(self, group, timeout=DEFAULT_TIMEOUT):
        if isinstance(timeout, bool) or not isinstance(timeout, int | float) or not 0 < timeout < 2**31:
            raise ValueError(f"timeout must be a number of seconds above 0, not {timeout!r}")
        self.timeout = datetime.timedelta(seconds=timeout)
        if not dist.is_initialized():
            raise RuntimeError("torch.distributed is not initialised: call init_process_group first")
        self.group = group
        self.rank = dist.get_rank(group)
        if self.rank < 0:
            raise ValueError("this process is not a member of the group it loads for")
        self.size = dist.get_world_size(group)
        self.backend = dist.get_backend(group)
        self.expected = None

    def global_rank(self, rank):
        return rank if self.group is None else dist.get_global_rank(self.group, rank)

    def exchange_device(self, device):
        if self.backend == "nccl" and device.type == "cpu":
            return torch.device("cuda", torch.cuda.current_device())
        return device

    def expect_same(self, value):
        """Records a value every rank must have found alike (checked by the next agreement)."""
        self.expected = value

    def agreeing(self):
        return _Agreement(self)

    def all_gather(self, status):
        """Every rank's `status` (any picklable value), in rank order, each collective bounded by
        the timeout. Lengths first, then the pickled bytes padded to the longest."""
        device = torch.device("cuda", torch.cuda.current_device()) if self.backend == "nccl" else torch.device("cpu")
        payload = pickle.dumps(status)
        length = torch.tensor([len(payload)], dtype=torch.int64, device=device)
        lengths = [torch.zeros_like(length) for _ in range(self.size)]
        self.wait(dist.all_gather(lengths, length, self.group, async_op=True))
        lengths = [int(item) for item in torch.cat(lengths).tolist()]
        data = torch.zeros(max(lengths), dtype=torch.uint8)
        data[: len(payload)] = torch.frombuffer(bytearray(payload), dtype=torch.uint8)
        gathered = [torch.empty(max(lengths), dtype=torch.uint8, device=device) for _ in range(self.size)]
        self.wait(dist.all_gather(gathered, data.to(device), self.group, async_op=True))
        return [pickle.loads(item.cpu().numpy().tobytes()[:size]) for item, size in zip(gathered, lengths)]

    def wait(self, work):
        """Waits for a collective at most the timeout: a rank that died (its connections closed)
        or is stuck ends the wait with RankFailure."""
        try:
            work.wait(timeout=self.timeout)
        except RuntimeError as error:
            seconds = self.timeout.total_seconds()
            raise RankFailure(
                None, type(error).__name__, f"no answer within {seconds:g} s (a rank died or is stuck): {error}"
            ) from error


class _Agreement:
    """A step every rank takes together: the exception a rank meets inside it is held back
    until every rank has reported, then every rank raises the same RankFailure."""

    def __init__(self, members):
        self.members = members

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if error is not None and not isinstance(error, Exception):
            return False  # KeyboardInterrupt and the like end the process as usual
        members = self.members
        status = (type(error).__name__, str(error)) if error is not None else None
        statuses = members.all_gather((status, members.expected))
        failure = next(((rank, status) for rank, (status, _) in enumerate(statuses) if status is not None), None)
        if failure is None:
            seen = statuses[0][1]
            differing = next((rank for rank, (_, value) in enumerate(statuses) if value != seen), None)
            if differing is not None:
                failure = (differing, ("ValueError", NOT_THE_SAME))
        members.expected = None
        if failure is None:
            return False
        rank, (kind, message) = failure
        raise RankFailure(rank, kind, message) from error


def _split_dims(path, records, plan):
    """name -> dimension of every tensor `plan` splits, checked against the file's records."""
    by_name = {record.name: record for record in records}
    if callable(plan):
        chosen = {record.name: plan(record.name, tuple(record.shape)) for record in records}
        chosen = {name: dim for name, dim in chosen.items() if dim is not None}
    else:
        unknown = [name for name in plan if name not in by_name]
        if unknown:
            raise ValueError(f"{path}: the plan names tensor {unknown[0]}, which the file has not")
        chosen = dict(plan)
    for name, dim in chosen.items():
        record = by_name[name]
        if record.dtype in PACKED_DTYPES:
            raise ValueError(f"{path}: tensor {name} of dtype {record.dtype} cannot be split")
        ndim = len(record.shape)
        if not isinstance(dim, int) or not -ndim <= dim < ndim:
            raise ValueError(
                f"{path}: tensor {name} of shape {list(record.shape)} cannot be split along dimension {dim!r}"
            )
        chosen[name] = dim % ndim
    return chosen


def _part_index(shape, dim, members):
    """The index of this rank's part of a tensor of `shape` split along `dim`, as
    torch.tensor_split(tensor, N, dim)[rank] takes it: the first `size % N` parts one longer."""
    base, longer = divmod(shape[dim], members.size)
    start = members.rank * base + min(members.rank, longer)
    stop = start + base + (members.rank < longer)
    return (slice(None),) * dim + (slice(start, stop),)


def _fingerprint(info, split_dims):
    """A digest of what every rank must see alike: the parsed directory, metadata and plan."""
    seen = (
        info["header_length"],
        info["payload_end"],
        list(info["tensor_records"]),
        info["metadata"],
        sorted(split_dims.items()),
    )
    return hashlib.sha256(repr(seen).encode()).hexdigest()


def _bytes_of(tensor):
    """The bytes of a contiguous tensor, as a byte tensor over the same storage (collectives
    then move any dtype, the float8 ones included)."""
    return tensor.reshape(-1).view(torch.uint8)
