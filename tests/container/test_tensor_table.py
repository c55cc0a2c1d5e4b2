"""The native tensor table readers load through: tensors picked by position, in any order, and
positions outside the table refused before any memory is made or read."""

import os

import numpy as np
import pytest
from zelk_builder import as_tuple

import zelkio
from zelkio import _native, cpp, frameworks

TENSORS = {
    "a": np.arange(10, dtype=np.int32),
    "b": np.arange(6, dtype=np.float64).reshape(2, 3),
    "c": np.arange(5, dtype=np.uint8),
}


@pytest.fixture
def opened(tmp_path):
    path = tmp_path / "model.zelk"
    zelkio.save(path, TENSORS, checksum="sha256")
    fd = os.open(path, os.O_RDONLY)
    yield fd, str(path), _native.parse_zelk_fd(fd, str(path), os.fstat(fd).st_size)["tensor_records"]
    os.close(fd)


def test_records_hold_what_cpp_gives_by_name_and_can_be_made_from_it(opened):
    fd, path, table = opened
    expected = cpp.parse_metadata_fd(fd, path, os.fstat(fd).st_size)["tensor_records"]
    assert [as_tuple(record) for record in table] == expected
    assert repr(_native.TensorRecord(*expected[1][:13])) == repr(table[1])


def host_arrays(table, selection):
    return frameworks.host_arrays(table, selection, frameworks.NumpyFramework().holders)


def test_tensors_load_in_the_order_asked_for_each_into_memory_of_its_own(opened):
    fd, path, table = opened
    arrays, addresses = host_arrays(table, [2, 0, 2])
    _native.load_table(fd, path, table, [2, 0, 2], addresses, 2)
    assert [array.tolist() for array in arrays] == [TENSORS[name].tolist() for name in "cac"]
    assert len(set(addresses.tolist())) == 3 and table.dtypes([2, 0]) == ["U8", "I32"]
    assert table.logical_nbytes([1]).tolist() == [48]


@pytest.mark.parametrize("selection", [[3], [-1], [0, 2**40]], ids=["past-end", "negative", "far"])
def test_positions_outside_the_table_are_refused(opened, selection):
    fd, path, table = opened
    for use in (
        lambda: table.logical_nbytes(selection),
        lambda: table.dtypes(selection),
        lambda: host_arrays(table, selection),
        lambda: _native.load_table(fd, path, table, selection, None, 1),
    ):
        with pytest.raises(IndexError, match="tensor position"):
            use()
    with pytest.raises(IndexError):
        table[len(table)]
    assert table[-1].name == "c"
