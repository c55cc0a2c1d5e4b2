"""The dtypes beyond the format's core set (8-bit floats without negative zero, complex numbers)
and packed 4-bit floats, both ways with numpy, torch and safetensors; the `cpp` module keeps its
fixed table."""

import json
import os
import struct

import ml_dtypes
import numpy as np
import pytest
import torch
from safetensors.torch import load_file as safetensors_load
from safetensors.torch import save_file as safetensors_save

import zelkio
import zelkio.torch as zt
from zelkio import convert, cpp

GENERATOR = torch.Generator().manual_seed(3)
VALUES = torch.randn(6, 4, generator=GENERATOR)
F4_BYTES = torch.randint(0, 256, (4, 4), dtype=torch.uint8, generator=GENERATOR)

TORCH_CASES = [
    ("F8_E4M3FNUZ", VALUES.to(torch.float8_e4m3fnuz), ml_dtypes.float8_e4m3fnuz, [6, 4]),
    ("F8_E5M2FNUZ", VALUES.to(torch.float8_e5m2fnuz), ml_dtypes.float8_e5m2fnuz, [6, 4]),
    ("C64", torch.complex(VALUES, -VALUES), np.complex64, [6, 4]),
    ("C128", torch.complex(VALUES, VALUES).to(torch.complex128), np.complex128, [6, 4]),
    ("F4", F4_BYTES.view(torch.float4_e2m1fn_x2), None, [4, 8]),
]


def raw(tensor):
    return tensor.reshape(-1).view(torch.uint8).numpy().tobytes()


@pytest.mark.parametrize("dtype, tensor, numpy_type, shape", TORCH_CASES, ids=[case[0] for case in TORCH_CASES])
def test_torch_and_numpy_round_trip(tmp_path, dtype, tensor, numpy_type, shape):
    path = tmp_path / "t.zelk"
    zt.save_file({"t": tensor}, path, checksum="sha256")
    with zelkio.open(path) as f:
        assert (f.dtype("t"), f.shape("t")) == (dtype, shape)  # F4: the shape in elements
    loaded = zt.load_file(path)["t"]
    assert (loaded.dtype, loaded.shape) == (tensor.dtype, tensor.shape) and raw(loaded) == raw(tensor)
    array = zelkio.load(path)[1]["t"]
    if numpy_type is None:  # F4: its packed bytes, two elements a byte along the last axis
        assert array[0] == "F4" and array[1].shape == (4, 4) and array[1].tobytes() == raw(tensor)
    else:
        assert array.dtype == numpy_type and array.shape == tuple(shape) and array.tobytes() == raw(tensor)
    zelkio.save(tmp_path / "again.zelk", {"t": array})  # numpy's form saves back as it was
    assert zt.load_file(tmp_path / "again.zelk")["t"].dtype == tensor.dtype
    if dtype != "F4":  # the cpp module's table is fixed: the added dtypes stay unknown to it
        with open(path, "rb") as file, pytest.raises(RuntimeError, match=f"ZELK tensor uses unknown dtype: {dtype}$"):
            cpp.parse_metadata_fd(file.fileno(), str(path), os.fstat(file.fileno()).st_size)


def test_safetensors_dtypes_convert_both_ways(tmp_path):
    tensors = {name: tensor for name, tensor, *_ in TORCH_CASES if name not in ("C128", "F4")}
    tensors = {f"t.{name.lower()}": tensor for name, tensor in tensors.items()}
    safetensors_save(tensors, tmp_path / "model.safetensors")
    convert.convert(tmp_path / "model.safetensors", tmp_path / "model.zelk")
    loaded = zt.load_file(tmp_path / "model.zelk")
    assert {name: (t.dtype, raw(t)) for name, t in loaded.items()} == {n: (t.dtype, raw(t)) for n, t in tensors.items()}
    convert.convert(tmp_path / "model.zelk", tmp_path / "back.safetensors")
    assert (tmp_path / "back.safetensors").read_bytes() == (tmp_path / "model.safetensors").read_bytes()
    back = safetensors_load(tmp_path / "back.safetensors")
    assert {name: raw(t) for name, t in back.items()} == {name: raw(t) for name, t in tensors.items()}


def test_f4_from_safetensors_keeps_its_shape(tmp_path):
    header = json.dumps({"w": {"dtype": "F4", "shape": [4, 8], "data_offsets": [0, 16]}}).encode()
    source = tmp_path / "f4.safetensors"
    source.write_bytes(struct.pack("<Q", len(header)) + header + raw(F4_BYTES))
    convert.convert(source, tmp_path / "f4.zelk")
    loaded = zt.load_file(tmp_path / "f4.zelk")["w"]
    assert (loaded.dtype, loaded.shape, raw(loaded)) == (torch.float4_e2m1fn_x2, (4, 4), raw(F4_BYTES))
    convert.convert(tmp_path / "f4.zelk", tmp_path / "back.safetensors")
    assert (tmp_path / "back.safetensors").read_bytes()[8:].startswith(b'{"w":{"dtype":"F4","shape":[4,8]')


def test_complex128_has_no_safetensors_form(tmp_path):
    zt.save_file({"c": TORCH_CASES[3][1]}, tmp_path / "c.zelk")
    with pytest.raises(zelkio.FormatError, match="tensor c: dtype C128 with shape \\[6, 4\\] has no safetensors form"):
        convert.convert(tmp_path / "c.zelk", tmp_path / "c.safetensors")
    assert not (tmp_path / "c.safetensors").exists()
