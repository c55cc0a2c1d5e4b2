"""Loading one ZELK file into every process of a torch.distributed group.

`load_replicated` gives every rank every tensor while each rank reads only a share of the file:
the tensors are dealt out by stored size, identically on every rank from the parsed directory;
each rank decodes and verifies its share, and the shares then travel by broadcast over the
group's backend (gloo on CPU, NCCL between GPUs). `load_sharded` gives each rank only its slice of
the tensors a plan splits, and shares the rest the same way.

Failures are agreed on before every step that waits for other ranks: each rank reports whether it
could open the file, and later whether its share decoded and verified, through one all-gather; a
failure anywhere makes every rank raise the same `RankFailure`, naming the lowest failing rank and
its message, so no rank is left waiting in a collective. Nothing is broadcast before every share
has passed its checksums.
"""

import hashlib
import os
from concurrent.futures import ThreadPoolExecutor

import torch
import torch.distributed as dist

from . import zelk

__all__ = ["RankFailure", "load_replicated", "load_sharded", "plan_shares"]

# ZELK dtype name -> torch dtype. F4 (two elements per byte) has none: it loads as its packed bytes.
TORCH_DTYPES = {
    "BOOL": torch.bool,
    "I8": torch.int8,
    "U8": torch.uint8,
    "F8_E5M2": torch.float8_e5m2,
    "F8_E4M3": torch.float8_e4m3fn,
    "F8_E8M0": torch.float8_e8m0fnu,
    "I16": torch.int16,
    "U16": torch.uint16,
    "F16": torch.float16,
    "BF16": torch.bfloat16,
    "I32": torch.int32,
    "U32": torch.uint32,
    "F32": torch.float32,
    "I64": torch.int64,
    "U64": torch.uint64,
    "F64": torch.float64,
}
NOT_THE_SAME = "the file or plan differs from rank 0's (every rank must load the same file with the same plan)"


class RankFailure(RuntimeError):
    """A rank of the group could not open, read or verify the file; every rank raises the same.

    `rank` is the failing rank within the group (the lowest, when several failed), `kind` the
    name of the exception it met and `message` that exception's text."""

    def __init__(self, rank, kind, message):
        super().__init__(f"rank {rank}: {kind}: {message}")
        self.rank, self.kind, self.message = rank, kind, message

    def __reduce__(self):
        return type(self), (self.rank, self.kind, self.message)


def load_replicated(path, group=None, device="cpu", *, workers=None):
    """Loads every tensor of the ZELK file at `path` into every rank of `group` (default: the
    default process group), each rank reading and verifying about 1/N of the stored bytes.
    Returns a dict name -> tensor on `device`, in file order. Every rank must call it with the same file. Raises `RankFailure` on
    every rank when any rank fails."""
    return load_sharded(path, {}, group, device, workers=workers)


def load_sharded(path, plan, group=None, device="cpu", *, workers=None):
    """Loads the ZELK file at `path` for tensor parallelism: a tensor the `plan` splits along a
    dimension comes to each rank as its part only, read alone by that rank; every other tensor
    comes whole to every rank, as with `load_replicated`.

    `plan` is a dict name -> dimension (names it lacks are replicated), or a callable taking
    (name, shape) and returning a dimension or None. Rank r of N gets part r of
    `torch.tensor_split(tensor, N, dim)`: parts differ by at most one index, the first ones larger.
    Returns a dict name -> tensor on `device`, in file order. Raises `RankFailure` on every rank
    when any rank fails, including a plan naming a tensor the file lacks or a dimension it has not."""
    members = _Members(group)
    device = torch.device(device)
    with _Open(path, workers) as source:
        with members.agreeing():
            source.open()
            split_dims = _split_dims(source, plan)
            shared = [record for record in source.records if record.name not in split_dims]
            owners = {
                shared[index].name: rank
                for rank, share in enumerate(plan_shares([record.stored_nbytes for record in shared], members.size))
                for index in share
            }
            members.expect_same(_fingerprint(source.info, split_dims))
        with members.agreeing():
            exchange_device = members.exchange_device(device)
            tensors = {record.name: _empty(record, exchange_device) for record in shared}
            own = [(record, tensors[record.name]) for record in shared if owners[record.name] == members.rank]
            source.decode_all(own)
            for record in source.records:
                if record.name in split_dims:
                    tensors[record.name] = source.read_part(record, split_dims[record.name], members)
    if members.size > 1:
        pending = [
            dist.broadcast(
                _bytes_of(tensors[record.name]), members.global_rank(owners[record.name]), group=group, async_op=True
            )
            for record in shared
            if record.logical_nbytes
        ]
        for work in pending:
            work.wait()
    return {record.name: tensors[record.name].to(device) for record in source.records}


def plan_shares(sizes, count):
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

    def __init__(self, group):
        if not dist.is_initialized():
            raise RuntimeError("torch.distributed is not initialised: call init_process_group first")
        self.group = group
        self.rank = dist.get_rank(group)
        self.size = dist.get_world_size(group)
        self.backend = dist.get_backend(group)
        self.expected = None

    def global_rank(self, rank):
        return rank if self.group is None else dist.get_global_rank(self.group, rank)

    def exchange_device(self, device):
        """Where the shares travel: NCCL moves only device memory, gloo either."""
        if self.backend == "nccl" and device.type == "cpu":
            return torch.device("cuda", torch.cuda.current_device())
        return device

    def expect_same(self, value):
        """Records a value every rank must have found alike (checked by the next agreement)."""
        self.expected = value

    def agreeing(self):
        return _Agreement(self)

    def all_gather(self, status):
        statuses = [None] * self.size
        dist.all_gather_object(statuses, status, group=self.group)
        return statuses


class _Agreement:
    """A step every rank takes together: the exception a rank meets inside it is held back
    until every rank has reported, then every rank raises the same RankFailure."""

    def __init__(self, members):
        self.members = members
        self.error = None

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


class _Open:
    """The file as one rank reads it: its parse, and decoding into buffers this rank owns."""

    def __init__(self, path, workers):
        self.path = os.fspath(path)
        self.workers = workers or os.cpu_count() or 1
        self.fd = None
        self.info = None
        self.records = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.fd is not None:
            os.close(self.fd)

    def open(self):
        self.fd = os.open(self.path, os.O_RDONLY)
        self.info = zelk.parse(self.fd, self.path)
        self.records = [zelk.TensorRecord._make(record) for record in self.info["tensor_records"]]

    def decode_all(self, destinations):
        """Decodes and verifies each (record, tensor) into the tensor's storage (through host
        memory when the tensor is on a device)."""

        def decode(record, tensor):
            host = tensor if tensor.device.type == "cpu" else torch.empty_like(tensor, device="cpu", pin_memory=True)
            zelk.decode_into(self.fd, self.path, self.info, record, host.data_ptr())
            if host is not tensor:
                tensor.copy_(host)

        with ThreadPoolExecutor(self.workers) as pool:
            # Consuming the results raises the first failure, in file order.
            list(pool.map(decode, *zip(*destinations)) if destinations else ())

    def read_part(self, record, dim, members):
        """This rank's part of `record` split along `dim`, as a new host tensor."""
        whole = _empty(record, torch.device("cpu"))
        self.decode_all([(record, whole)])
        return whole.tensor_split(members.size, dim)[members.rank].clone()


def _split_dims(source, plan):
    """name -> dimension of every tensor `plan` splits, checked against the file."""
    shapes = {record.name: record.shape for record in source.records}
    dtypes = {record.name: record.dtype for record in source.records}
    if callable(plan):
        chosen = {name: plan(name, tuple(shape)) for name, shape in shapes.items()}
        chosen = {name: dim for name, dim in chosen.items() if dim is not None}
    else:
        unknown = [name for name in plan if name not in shapes]
        if unknown:
            raise ValueError(f"{source.path}: the plan names tensor {unknown[0]}, which the file has not")
        chosen = dict(plan)
    for name, dim in chosen.items():
        if dtypes[name] not in TORCH_DTYPES:
            raise ValueError(f"{source.path}: tensor {name} of dtype {dtypes[name]} cannot be split")
        rank = len(shapes[name])
        if not isinstance(dim, int) or not -rank <= dim < rank:
            raise ValueError(
                f"{source.path}: tensor {name} of shape {list(shapes[name])} cannot be split along dimension {dim!r}"
            )
        chosen[name] = dim % rank
    return chosen


def _fingerprint(info, split_dims):
    """A digest of what every rank must see alike: the parsed directory, metadata and plan."""
    seen = (
        info["header_length"],
        info["payload_end"],
        info["tensor_records"],
        info["metadata"],
        sorted(split_dims.items()),
    )
    return hashlib.sha256(repr(seen).encode()).hexdigest()


def _empty(record, device):
    """A new tensor for `record` on `device`: its dtype and shape, or for packed F4 its bytes."""
    dtype = TORCH_DTYPES.get(record.dtype)
    if dtype is None:
        return torch.empty(record.logical_nbytes, dtype=torch.uint8, device=device)
    return torch.empty(record.shape, dtype=dtype, device=device)


def _bytes_of(tensor):
    """The bytes of a contiguous tensor, as a byte tensor over the same storage (collectives
    then move any dtype, the float8 ones included)."""
    return tensor.reshape(-1).view(torch.uint8)
