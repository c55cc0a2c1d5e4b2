"""Tensors loaded without mapping the file live in fresh memory (large ones in mappings of their
own, advised to huge pages): each must start aligned, be writable and own its bytes."""

import numpy as np
import pytest
import torch

import zelkio

TENSORS = {
    "big": np.arange(3 << 19, dtype=np.float32),  # 6 MiB: past a huge page
    "odd": np.arange(7, dtype=np.int8),
    "wide": np.arange(33, dtype=np.float64),
    "empty": np.zeros(0, np.int16),
}


@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_tensors_are_aligned_writable_and_apart(tmp_path, framework):
    path = tmp_path / "model.zelk"
    zelkio.save(path, TENSORS)
    _, loaded = zelkio.load(path, framework=framework, mmap=False)
    arrays = {name: value.numpy() if framework == "torch" else value for name, value in loaded.items()}
    for name, array in arrays.items():
        assert array.size == 0 or array.ctypes.data % 64 == 0, name
        np.testing.assert_array_equal(array, TENSORS[name])
    for mark, array in enumerate(arrays.values(), 1):
        array[...] = mark  # a tensor that reached into another would change its mark
    assert [np.unique(array).tolist() for array in arrays.values()] == [[1], [2], [3], []]
    if framework == "torch":
        torch.save(loaded, tmp_path / "saved.pt")  # refuses tensors that view one storage as different types
        assert all(torch.equal(value, loaded[name]) for name, value in torch.load(tmp_path / "saved.pt").items())


@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_a_small_tensor_outlives_the_others(tmp_path, framework):
    # Small tensors share one block of memory: the last one kept must keep it alive on its own.
    path = tmp_path / "model.zelk"
    zelkio.save(path, TENSORS)
    _, loaded = zelkio.load(path, framework=framework, mmap=False)
    kept = loaded.pop("wide")
    del loaded
    churn = [np.full(size, 0xA5, np.uint8) for size in range(64, 4096, 8)]  # would land in freed memory
    got = kept.numpy() if framework == "torch" else kept
    np.testing.assert_array_equal(got, TENSORS["wide"])
    del churn


def vm_flags_at(address):
    """The VmFlags of the mapping of this process that holds `address`."""
    with open("/proc/self/smaps") as smaps:
        inside = False
        for line in smaps:
            head = line.split()[0]
            if "-" in head and ":" not in head:
                start, end = (int(bound, 16) for bound in head.split("-"))
                inside = start <= address < end
            elif inside and head == "VmFlags:":
                return line.split()[1:]
    raise LookupError(hex(address))


def test_a_partly_filled_last_huge_page_gets_small_pages(tmp_path):
    # Faulted whole, the last huge page would keep up to 2 MiB resident the tensor never uses.
    tensor = np.arange(11 << 18, dtype=np.int16)  # 5.5 MiB
    zelkio.save(tmp_path / "model.zelk", {"t": tensor})
    _, loaded = zelkio.load(tmp_path / "model.zelk", mmap=False)
    start, last = loaded["t"].ctypes.data, loaded["t"].ctypes.data + tensor.nbytes - 1
    assert "hg" in vm_flags_at(start) and "nh" not in vm_flags_at(start)
    assert "nh" in vm_flags_at(last)
    np.testing.assert_array_equal(loaded["t"], tensor)


def advised_to_huge_pages(address):
    """Whether `address` lies in a mapping of this process advised to huge pages."""
    try:
        return "hg" in vm_flags_at(address)
    except LookupError:
        return False


@pytest.mark.parametrize("framework", ["numpy", "torch"])
def test_large_tensors_give_their_mapping_back_when_dropped(tmp_path, framework):
    # The tensor (a numpy view, or torch's DLPack holding) owns its mapping: dropping it unmaps it.
    zelkio.save(tmp_path / "model.zelk", {"big": TENSORS["big"]})
    _, kept = zelkio.load(tmp_path / "model.zelk", framework=framework, mmap=False)
    for _ in range(20):
        _, loaded = zelkio.load(tmp_path / "model.zelk", framework=framework, mmap=False)
        address = loaded["big"].data_ptr() if framework == "torch" else loaded["big"].ctypes.data
        assert advised_to_huge_pages(address)
        del loaded
        assert not advised_to_huge_pages(address)
    got = kept["big"].numpy() if framework == "torch" else kept["big"]
    np.testing.assert_array_equal(got, TENSORS["big"])
