"""torch frontend: dtypes both ways, any strides, slices, and decoding into device memory."""

import json
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import zelkio  # noqa: E402
import zelkio.torch as zt  # noqa: E402

DTYPES = [
    torch.float32,
    torch.float16,
    torch.bfloat16,
    torch.float64,
    torch.int8,
    torch.uint8,
    torch.int16,
    torch.uint16,
    torch.int32,
    torch.uint32,
    torch.int64,
    torch.uint64,
    torch.bool,
    torch.float8_e4m3fn,
    torch.float8_e5m2,
    torch.float8_e8m0fnu,
]


def tensors():
    base = torch.arange(-6, 6, dtype=torch.float32).reshape(3, 4) / 2
    out = {
        str(dtype).removeprefix("torch."): base.abs().to(dtype)
        if dtype == torch.float8_e8m0fnu
        else (base > 0 if dtype == torch.bool else base.to(dtype))
        for dtype in DTYPES
    }
    out["transposed"] = base.t()  # not contiguous
    out["scalar"] = torch.tensor(7, dtype=torch.int64)
    return out


def same_bits(a, b):
    return (
        a.dtype == b.dtype
        and a.shape == b.shape
        and a.contiguous().reshape(-1).view(torch.uint8).equal(b.contiguous().reshape(-1).view(torch.uint8))
    )


@pytest.mark.parametrize("options", [{"compress": False}, {"checksum": "sha256"}], ids=["raw", "zstd"])
def test_torch_tensors_round_trip_bit_for_bit(tmp_path, options):
    path = tmp_path / "model.zelk"
    zt.save_file(tensors(), path, {"framework": "torch"}, **options)
    loaded = zt.load_file(path)
    assert list(loaded) == list(tensors())
    for name, expected in tensors().items():
        assert same_bits(loaded[name], expected), name
    with zelkio.open(path, framework="torch") as f:
        assert f.metadata() == {"framework": "torch"}
        assert same_bits(f.get_slice("bfloat16")[1:, ::2], tensors()["bfloat16"][1:, ::2])
        assert same_bits(f.get_slice("transposed")[-1], tensors()["transposed"][-1])


def test_numpy_reads_what_torch_wrote(tmp_path):
    path = tmp_path / "model.zelk"
    zt.save_file(tensors(), path)
    _, arrays = zelkio.load(path)
    assert np.array_equal(arrays["transposed"], tensors()["transposed"].numpy())
    assert arrays["bfloat16"].dtype.name == "bfloat16"
    assert np.array_equal(arrays["bfloat16"].astype(np.float32), tensors()["bfloat16"].float().numpy())


@pytest.mark.parametrize(
    "tensor, error, message",
    [
        (lambda: torch.empty(2, dtype=torch.uint4), ValueError, "torch dtype torch.uint4 has no ZELK dtype"),
        # before, torch's own NotImplementedError, naming no tensor
        (lambda: torch.eye(3).to_sparse(), TypeError, "a torch.sparse_coo tensor is not stored; give its dense form"),
        (lambda: torch.empty(2, device="meta"), ValueError, "a tensor on the meta device holds no data to store"),
    ],
    ids=["uint4", "sparse", "meta"],
)
def test_unsavable_torch_tensors_are_named(tmp_path, tensor, error, message):
    with pytest.raises(error, match=f"^tensor c: {re.escape(message)}"):
        zt.save_file({"w": torch.ones(2), "c": tensor()}, tmp_path / "x.zelk")
    assert list(tmp_path.iterdir()) == []


def _with_reader(path, read):
    with zelkio.open(path, framework="torch", device="meta") as f:
        return read(f)


@pytest.mark.parametrize(
    "load",
    [
        lambda path: zt.load_file(path, device="meta"),
        lambda path: zelkio.load(path, framework="torch", device="meta", progress=lambda done, total: None)[1],
        lambda path: _with_reader(path, lambda f: {name: f.get_tensor(name) for name in ("tied", "f4")}),
    ],
    ids=["load_file", "load", "open"],
)
def test_meta_device_loads_give_shapes_and_dtypes(tmp_path, load):
    path = tmp_path / "model.zelk"
    saved = {**tensors(), "f4": torch.zeros(2, 3, dtype=torch.uint8).view(torch.float4_e2m1fn_x2)}
    saved["tied"] = saved["float32"]
    zt.save_file(saved, path)
    loaded = load(path)
    assert loaded and set(loaded) <= set(saved)
    for name, tensor in loaded.items():
        assert tensor.is_meta and (tensor.shape, tensor.dtype) == (saved[name].shape, saved[name].dtype), name


def test_decoding_into_device_memory_goes_through_the_runtime(tmp_path, fake_gpu_libs, run_python):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"a": np.arange(1000, dtype=np.float32), "b": np.arange(64, dtype=np.int16)}, checksum="crc32")
    result = run_python(f"""
        import json
        from fake_gpu import FakeGpu
        from zelkio import cpp, ZelkFile
        cpp.load_library_functions({str(fake_gpu_libs.cuda)!r})
        fake = FakeGpu({str(fake_gpu_libs.cuda)!r})
        out = {{}}
        with ZelkFile({str(path)!r}) as file:
            for name in file.names():
                record = file.record(name)
                device = cpp.gpu_malloc(record.logical_nbytes)
                file.decode_into(record, device, on_gpu=True)
                out[name] = cpp.read_buffer(device, record.logical_nbytes).hex()
        print(json.dumps(dict(out, memcpy=fake.calls("cudaMemcpy") + fake.calls("cudaMemcpyAsync"))))
    """)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert bytes.fromhex(got["a"]) == np.arange(1000, dtype=np.float32).tobytes()
    assert bytes.fromhex(got["b"]) == np.arange(64, dtype=np.int16).tobytes()
    assert got["memcpy"] >= 2
