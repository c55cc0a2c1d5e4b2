"""Loading one file into a group of processes on this machine (gloo over loopback)."""

import os
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest
import torch
from ranks import run_ranks

from zelkio import distributed, zelk

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))

from zelk_builder import chunk, container, directory_keys, tensor

pytestmark = pytest.mark.unsanitized

# Enough tensors of mixed sizes that each rank's share of the stored bytes is near 1/N.
MATRIX_COLUMNS = [96, 160, 224, 288, 352, 416, 480, 544] * 3
# Reads besides the shares: each rank's parse of the header and directory, and the interpreter's own.
READ_OVERHEAD = 256 * 1024
SPLIT_PLAN = {"matrix.0": 0, "matrix.1": 1, "bf16": 1, "odd": 0}
# The chunked file: one tensor of nearly all its bytes, in chunks of BIG_CHUNK_ROWS rows.
BIG_SHAPE = (2048, 512)
BIG_CHUNK_ROWS = 64
ALIASES = {"tied": "matrix.0"}
NOT_THE_SAME = "the file or plan differs from rank 0's (every rank must load the same file with the same plan)"


def model_tensors():
    rng = np.random.default_rng(18)
    tensors = {
        f"matrix.{index}": rng.standard_normal((64, columns)).astype(np.float32)
        for index, columns in enumerate(MATRIX_COLUMNS)
    }
    tensors.update(
        {
            "bf16": ("BF16", rng.integers(0, 1 << 16, (48, 40), dtype=np.uint16)),
            "f8": ("F8_E4M3", rng.integers(0, 1 << 8, (7, 3), dtype=np.uint8)),
            "half": rng.standard_normal(333).astype(np.float16),
            "positions": np.arange(5000, dtype=np.int64),  # stored compressed
            "mask": rng.integers(0, 2, (9, 9)).astype(bool),
            "odd": rng.standard_normal((11, 3)).astype(np.float32),  # 11 rows over 2 or 4 ranks
            "scale": np.float64(0.125),
            "empty": np.zeros((0, 8), np.float32),
        }
    )
    for alias, target in ALIASES.items():
        tensors[alias] = tensors[target]  # tied: stored once, loaded as a view of its tensor
    return tensors


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "model.zelk"
    zelk.save(path, model_tensors(), checksum="crc32")
    return str(path)


@pytest.fixture(scope="module")
def unchecked_model(tmp_path_factory):
    """The same tensors stored raw without checksums: a part of their rows is read alone."""
    path = tmp_path_factory.mktemp("unchecked") / "model.zelk"
    zelk.save(path, model_tensors(), compress=False, checksum=None)
    return str(path)


def crc32_field(data):
    return zlib.crc32(data).to_bytes(4, "little") + bytes(28)


@pytest.fixture(scope="module")
def chunked_model(tmp_path_factory):
    """A file whose tensor `big` (F32, BIG_SHAPE) holds nearly all the payload bytes, stored in
    chunks with a CRC-32 each, beside two small raw tensors."""
    rng = np.random.default_rng(7)
    big = rng.standard_normal(BIG_SHAPE).astype(np.float32)
    data, chunks = b"", b""
    for index, start in enumerate(range(0, BIG_SHAPE[0], BIG_CHUNK_ROWS)):
        rows = big[start : start + BIG_CHUNK_ROWS].tobytes()
        chunks += chunk(
            0, index, len(data), len(rows), len(data), len(rows), checksum_type=1, checksum=crc32_field(rows)
        )
        data += rows
    records = [tensor("big", list(BIG_SHAPE), "F32", 0, storage_format="chunked_raw_dense")]
    for name, size in [("norm", 512), ("bias", 96)]:
        values = rng.standard_normal(size).astype(np.float32).tobytes()
        records.append(tensor(name, [size], "F32", len(data), checksum_type=1, checksum=crc32_field(values)))
        data += values
    path = tmp_path_factory.mktemp("chunked") / "model.zelk"
    path.write_bytes(container(records, directory_keys(chunks=BIG_SHAPE[0] // BIG_CHUNK_ROWS), chunks, data))
    return str(path)


def holder_array(value):
    return value[1] if isinstance(value, tuple) else value


def same_tensor(tensor, expected):
    """Whether a loaded tensor holds exactly the bytes and shape of an array from zelk.load."""
    return (
        tuple(tensor.shape) == expected.shape
        and tensor.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes() == expected.tobytes()
    )


def stored_payload_bytes(path):
    with open(path, "rb") as file:
        info = zelk.parse(file.fileno(), path)
    return sum(record.stored_nbytes for record in info["tensor_records"])


def rows_of_matrices(tensors):
    return {name: 0 for name, value in tensors.items() if holder_array(value).ndim == 2}


@pytest.fixture(scope="module")
def compressed_model(tmp_path_factory):
    """Tensors that zstd shrinks to a fraction, most of the stored bytes frames."""
    path = tmp_path_factory.mktemp("compressed") / "model.zelk"
    zelk.save(path, {f"ramp.{i}": np.arange(20_000, dtype=np.int64) * i for i in range(8)}, checksum="crc32")
    return str(path)


@pytest.fixture(scope="module", params=[2, 4], ids=lambda size: f"{size}-ranks")
def group_loads(request, model, unchecked_model, chunked_model, compressed_model, tmp_path_factory):
    """(world size, call name -> (file, plan, every rank's result)) of one group making each call."""
    world_size = request.param
    calls = {
        "replicated": {"path": model},
        # The raw file is in every rank's page cache: "auto" maps it on each rank.
        "replicated-auto": {"path": unchecked_model, "strategy": "auto"},
        # Mostly zstd frames: "auto" exchanges, each rank decoding its share.
        "replicated-auto-compressed": {"path": compressed_model, "strategy": "auto"},
        "replicated-local": {"path": chunked_model, "strategy": "local"},
        "dict-plan": {"path": model, "plan": SPLIT_PLAN},
        "callable-plan": {"path": model, "plan": "rows_of_matrices"},
        "rows-of-unchecked-raw": {"path": unchecked_model, "plan": "rows_of_matrices"},
        "replicated-chunked": {"path": chunked_model},
        "rows-of-chunked": {"path": chunked_model, "plan": "rows_of_matrices"},
        # Ranks 1 to N-1: a group whose ranks are not the global ones (of one rank, with 2 ranks).
        "all-but-rank-0": {"path": model, "plan": SPLIT_PLAN, "group": list(range(1, world_size))},
    }
    results = run_ranks(tmp_path_factory.mktemp("group"), world_size, {"calls": list(calls.values())})
    return world_size, {
        name: (call["path"], call.get("plan"), [rank_results[index] for rank_results in results])
        for index, (name, call) in enumerate(calls.items())
    }


@pytest.mark.parametrize(
    "call", ["replicated", "replicated-chunked", "replicated-auto", "replicated-auto-compressed", "replicated-local"]
)
def test_every_rank_gets_every_tensor(group_loads, call):
    _, calls = group_loads
    path, _, results = calls[call]
    _, expected = zelk.load(path)
    for rank, result in enumerate(results):
        assert list(result["tensors"]) == list(expected), rank
        for name, value in expected.items():
            assert same_tensor(result["tensors"][name], holder_array(value)), (rank, name)


def test_torch_dtypes(group_loads):
    tensors = group_loads[1]["replicated"][2][0]["tensors"]
    assert tensors["bf16"].dtype == torch.bfloat16
    assert tensors["f8"].dtype == torch.float8_e4m3fn
    assert tensors["mask"].dtype == torch.bool


@pytest.mark.parametrize(
    "call",
    ["replicated", "rows-of-unchecked-raw", "replicated-chunked", "rows-of-chunked", "replicated-auto-compressed"],
)
def test_each_rank_reads_its_share_of_the_payloads(group_loads, call):
    # rchar: the file is in the page cache, so storage reads (read_bytes) would show nothing.
    world_size, calls = group_loads
    path, _, results = calls[call]
    payload = stored_payload_bytes(path)
    read = [result["read"]["rchar"] for result in results]
    assert sum(read) >= payload
    assert max(read) <= 1.2 * payload / world_size + READ_OVERHEAD, read


@pytest.mark.parametrize(
    "call", ["dict-plan", "callable-plan", "rows-of-unchecked-raw", "rows-of-chunked", "all-but-rank-0"]
)
def test_split_tensors_come_as_each_rank_s_part(group_loads, call):
    world_size, calls = group_loads
    path, plan, results = calls[call]
    _, expected = zelk.load(path)
    split = SPLIT_PLAN if plan == SPLIT_PLAN else rows_of_matrices(expected)
    if call == "all-but-rank-0":
        assert results[0] == {"left-out": "this process is not a member of the group it loads for"}
        results = results[1:]
    for rank, result in enumerate(results):
        assert list(result["tensors"]) == list(expected)
        for name, value in expected.items():
            array = holder_array(value)
            stored = ALIASES.get(name, name)  # a tied name comes as its tensor's part
            if stored in split:
                array = np.array_split(array, len(results), axis=split[stored])[rank]
            assert same_tensor(result["tensors"][name], array), (rank, name)


def corrupt_payload_owned_by(path, world_size, rank, target):
    """Copies `path` to `target` with one byte flipped inside the raw payload of a tensor that
    `rank` reads under load_replicated; returns that tensor's name."""
    data = bytearray(Path(path).read_bytes())
    with open(path, "rb") as file:
        info = zelk.parse(file.fileno(), path)
    records = list(info["tensor_records"])
    share = distributed.plan_shares([record.stored_nbytes for record in records], world_size)[rank]
    record = next(records[index] for index in share if records[index].codec == 0)
    data[info["header_length"] + record.payload_offset + record.stored_nbytes // 2] ^= 0x10
    Path(target).write_bytes(data)
    return record.name


@pytest.fixture(scope="module")
def failing_group(model, chunked_model, tmp_path_factory):
    """Each case's expected (rank, kind, message) and every rank's result of the case's call; a
    rank of None: whichever rank reads the damaged bytes, the same on every rank."""
    world_size = 4
    folder = tmp_path_factory.mktemp("failing")
    corrupt = str(folder / "corrupt.zelk")
    corrupt_name = corrupt_payload_owned_by(model, world_size, 1, corrupt)
    corrupt_chunk = str(folder / "corrupt-chunk.zelk")
    data = bytearray(Path(chunked_model).read_bytes())
    with open(chunked_model, "rb") as file:
        info = zelk.parse(file.fileno(), chunked_model)
    chunk_1 = info["tensor_records"][0].chunks[1]
    data[info["header_length"] + chunk_1.payload_offset + 5] ^= 0x01
    Path(corrupt_chunk).write_bytes(data)
    renamed = folder / "renamed.zelk"
    renamed.write_bytes(Path(model).read_bytes().replace(b"positions", b"positionz", 1))
    missing = str(folder / "missing.zelk")
    other = str(folder / "other.zelk")
    zelk.save(other, {"other": np.zeros(3, np.float32)})
    cases = {
        "corrupt-payload-of-rank-1": (
            {"path": corrupt},
            (1, "ChecksumError", f"{corrupt}: tensor {corrupt_name} payload checksum mismatch"),
        ),
        "corrupt-chunk": (
            {"path": corrupt_chunk},
            (None, "ChecksumError", f"{corrupt_chunk}: tensor big chunk 1 checksum mismatch"),
        ),
        "tensor-renamed-in-the-header": (
            {"path": str(renamed)},
            (
                None,
                "FormatError",
                f"{renamed}: ZELK header digest mismatch: the header, metadata or directories changed"
                " since the file was saved",
            ),
        ),
        "rank-1-cannot-open": (
            {"paths": [model, missing, model, missing]},
            (1, "FileNotFoundError", f"[Errno 2] No such file or directory: '{missing}'"),
        ),
        "plan-names-an-absent-tensor": (
            {"path": model, "plan": {"nothing": 0}},
            (0, "ValueError", f"{model}: the plan names tensor nothing, which the file has not"),
        ),
        "plan-splits-past-the-last-dimension": (
            {"path": model, "plan": {"half": 1}},
            (0, "ValueError", f"{model}: tensor half of shape [333] cannot be split along dimension 1"),
        ),
        "rank-2-has-another-plan": (
            {"path": model, "plans": [SPLIT_PLAN, SPLIT_PLAN, {}, SPLIT_PLAN]},
            (2, "ValueError", NOT_THE_SAME),
        ),
        "rank-3-has-another-file": ({"paths": [model, model, model, other]}, (3, "ValueError", NOT_THE_SAME)),
    }
    # A good load last: after every failure, the group still works together.
    calls = [call for call, _ in cases.values()] + [{"path": model}]
    results = run_ranks(folder, world_size, {"calls": calls})
    return {
        name: (expected, [rank_results[index] for rank_results in results])
        for index, (name, (_, expected)) in enumerate(cases.items())
    }, [rank_results[-1] for rank_results in results]


@pytest.mark.parametrize(
    "case",
    [
        "corrupt-payload-of-rank-1",
        "corrupt-chunk",
        "tensor-renamed-in-the-header",
        "rank-1-cannot-open",
        "plan-names-an-absent-tensor",
        "plan-splits-past-the-last-dimension",
        "rank-2-has-another-plan",
        "rank-3-has-another-file",
    ],
)
def test_a_failing_rank_makes_every_rank_raise_its_error(failing_group, case):
    (rank, kind, message), results = failing_group[0][case]
    if rank is None:
        rank = results[0]["failure"]["rank"]
    for result in results:
        assert "tensors" not in result
        assert result["failure"] == {
            "rank": rank,
            "kind": kind,
            "message": message,
            "text": f"rank {rank}: {kind}: {message}",
        }


def test_the_group_loads_again_after_failures(failing_group, model):
    _, expected = zelk.load(model)
    for result in failing_group[1]:
        assert all(same_tensor(result["tensors"][name], holder_array(value)) for name, value in expected.items())


def test_under_torchrun(model, tmp_path):
    _, expected = zelk.load(model)
    for (result,) in run_ranks(tmp_path, 2, {"calls": [{"path": model}]}, torchrun=True):
        assert all(same_tensor(result["tensors"][name], holder_array(value)) for name, value in expected.items())


@pytest.mark.parametrize(
    "sizes, count, shares",
    [
        ([], 3, [[], [], []]),
        ([5, 5, 5, 5], 2, [[0, 2], [1, 3]]),
        ([1, 9, 4, 4], 2, [[1], [0, 2, 3]]),
        ([7, 3, 3, 1], 3, [[0], [1, 3], [2]]),
        ([4, 4], 4, [[0], [1], [], []]),
    ],
    ids=["nothing", "equal", "one-large", "ties-to-lower-rank", "more-ranks-than-items"],
)
def test_plan_shares(sizes, count, shares):
    assert distributed.plan_shares(sizes, count) == shares


@pytest.mark.parametrize("call", ["replicated-auto", "replicated-local"])
def test_local_reads_leave_out_the_exchange(group_loads, call):
    # Each rank maps the whole file and verifies it in place: no share is read with read calls
    # and nothing comes from the other ranks, yet every tensor is there (test above).
    world_size, calls = group_loads
    path, _, results = calls[call]
    assert all(result["read"]["rchar"] < stored_payload_bytes(path) / world_size for result in results)


def test_an_unknown_strategy_is_refused():
    with pytest.raises(ValueError, match="strategy must be one of auto, local, exchange, not 'nearest'"):
        distributed.load_replicated(os.devnull, strategy="nearest")


def test_without_a_process_group():
    assert not torch.distributed.is_initialized()
    with pytest.raises(RuntimeError, match="init_process_group"):
        distributed.load_replicated(os.devnull)


@pytest.mark.parametrize("point", ["start", "status-exchange", "decode", "broadcast", "stuck"])
def test_a_dead_or_stuck_rank_makes_the_live_one_raise_within_the_timeout(model, tmp_path, point):
    # The group's own timeout outlasts the harness's: only the load's timeout can end the wait.
    job = {"calls": [{"path": model, "timeout": 2}], "die": {"rank": 1, "at": point}, "group_timeout": 600}
    (result,), dead = run_ranks(tmp_path, 2, job)
    assert dead is None and "tensors" not in result
    failure = result["failure"]
    assert failure["rank"] is None and failure["text"].startswith("the group: ")
    assert "a rank died or is stuck" in failure["message"]
