import errno
import os
import re

import pytest

from zelkio import cpp


@pytest.fixture
def file_and_reader(data_file, pattern):
    """A 1000-byte pattern file, its gds_file_handle and a two-slot host reader."""
    data = pattern(1000)
    _, path = data_file(data)
    return data, cpp.gds_file_handle(path, False, False), cpp.gds_file_reader(2, False, -1)


@pytest.mark.parametrize(
    "offset, length, file_length, expected",
    [
        (0, 1000, 1000, 1000),
        (10, 100, 2000, 100),
        (100, 50, 100, 0),
        (100, 50, 120, 50),
        (990, 50, 2000, 10),
        (0, 0, 1000, 0),
        (1000, 10, 5000, 0),
        (5000, 10, 9000, 0),
    ],
    ids=[
        "whole",
        "inside",
        "at-file_length",
        "file_length-inside-range",
        "short-file",
        "empty",
        "at-eof",
        "beyond-eof",
    ],
)
def test_reads_return_byte_counts(file_and_reader, host_block, capfd, offset, length, file_length, expected):
    data, fh, reader = file_and_reader
    base = host_block(b"\xee" * (length + 8))
    buf = cpp.gds_device_buffer(base, length + 4, False)
    request = reader.submit_read(fh, buf, offset, length, 4, file_length)
    assert reader.wait_read(request) == expected
    assert cpp.read_buffer(base, length + 8) == b"\xee" * 4 + data[offset : offset + expected] + b"\xee" * (
        length + 4 - expected
    )
    assert capfd.readouterr() == ("", "")


def test_wait_read_unknown_ids_raise_index_error(file_and_reader, host_block):
    _, fh, reader = file_and_reader
    buf = cpp.gds_device_buffer(host_block(bytes(10)), 10, False)
    for never_submitted in (1, 0, -1, -7, 2**31 - 1):
        with pytest.raises(IndexError, match=r"^invalid map<K, T> key$"):
            reader.wait_read(never_submitted)
    request = reader.submit_read(fh, buf, 0, 10, 0, 1000)
    assert reader.wait_read(request) == 10
    with pytest.raises(IndexError, match=r"^invalid map<K, T> key$"):
        reader.wait_read(request)


def test_many_requests_through_few_slots(file_and_reader, host_block):
    data, fh, reader = file_and_reader
    base = host_block(bytes(1000))
    buf = cpp.gds_device_buffer(base, 1000, False)
    ids = [reader.submit_read(fh, buf, i * 100, 100, i * 100, 1000) for i in range(10)]
    assert ids == list(range(1, 11))
    assert [reader.wait_read(i) for i in ids] == [100] * 10
    assert cpp.read_buffer(base, 1000) == data


@pytest.mark.parametrize("length, ptr_off", [(11, 0), (1, 10), (2, 2**64 - 1)], ids=["too-long", "at-end", "wrapping"])
def test_destination_too_small_fails_and_writes_nothing(file_and_reader, host_block, capfd, length, ptr_off):
    _, fh, reader = file_and_reader
    base = host_block(b"\xee" * 16)
    buf = cpp.gds_device_buffer(base, 10, False)
    assert reader.wait_read(reader.submit_read(fh, buf, 0, length, ptr_off, 1000)) == -1
    assert cpp.read_buffer(base, 16) == b"\xee" * 16
    assert capfd.readouterr().err == (
        f"gds_file_reader._thread: out of bound access: 0x{base:#x}, length=10, request offset={ptr_off}, "
        f"request length={length}\n"
    )


def test_read_error_reports_minus_one(file_and_reader, host_block, capfd):
    _, fh, reader = file_and_reader
    buf = cpp.gds_device_buffer(host_block(bytes(10)), 10, False)
    # A position beyond the largest file offset makes the positional read fail with EINVAL.
    assert reader.wait_read(reader.submit_read(fh, buf, 2**63, 10, 0, 2**64 - 1)) == -1
    assert capfd.readouterr().err == f"gds_file_reader._thread: cuFileRead returned an error: errno={errno.EINVAL}\n"


def test_open_failure_message():
    with pytest.raises(RuntimeError, match=rf"^raw_gds_file_handle: open returned an error = {errno.ENOENT}$"):
        cpp.gds_file_handle("/nonexistent/zelkio/file", True, False)


def test_handle_on_empty_gpu_table_fails_registration():
    # Before any load the GPU table has no handle registration: it counts as result -1.
    with pytest.raises(RuntimeError, match=r"^raw_gds_file_handle: cuFileHandleRegister returned an error = -1$"):
        cpp.gds_file_handle(__file__, False, True)


@pytest.mark.parametrize("max_threads", [0, -1])
def test_constructor_refuses_no_threads(max_threads):
    with pytest.raises(ValueError, match=rf"^gds_file_reader: max_threads must be at least 1, got {max_threads}$"):
        cpp.gds_file_reader(max_threads, False, 0)


def test_handle_debug_lines_and_close(data_file, capfd, debug_log):
    _, path = data_file(b"x")
    fh = cpp.gds_file_handle(path, False, False)
    first = capfd.readouterr().out
    match = re.fullmatch(r"\[DEBUG\] raw_gds_file_handle: fd=(\d+), cf_handle=(0x[0-9a-f]+), elapsed=\d+ us\n", first)
    assert match
    fd, handle = int(match[1]), match[2]
    del fh
    assert capfd.readouterr().out == (
        f"[DEBUG] ~raw_gds_file_handle: cuFileHandleDeregister: cf_handle={handle}\n"
        f"[DEBUG] ~raw_gds_file_handle: close: fd={fd}\n"
    )
    with pytest.raises(OSError):
        os.fstat(fd)


def test_worker_debug_lines(file_and_reader, host_block, capfd, debug_log):
    _, fh, reader = file_and_reader
    base = host_block(bytes(100))
    reader.wait_read(reader.submit_read(fh, cpp.gds_device_buffer(base, 100, False), 5, 100, 0, 1000))
    lines = re.sub(r"=\d+ us", "=N us", capfd.readouterr().out).splitlines()
    assert (
        lines[0]
        == f"[DEBUG] gds_file_reader._thread: cuFileRead(fh, {base:#x}, length=100, off=5, ptr_off=0, count=0)=100"
    )
    assert re.fullmatch(
        r"\[DEBUG\] gds_file_reader._thread: fh=0x[0-9a-f]+, offset=5, length=100, count=100, "
        r"read=N us, notify=N us",
        lines[1],
    )


# ---- through the fake GPU runtime ----


def test_dropped_handle_stays_open_for_running_request(run_python, fake_gpu_libs, tmp_path):
    result = run_python(f"""
        import gc, os
        from fake_gpu import FakeGpu
        from zelkio import cpp
        path = {str(fake_gpu_libs.cuda)!r}
        cpp.load_library_functions(path)
        fake = FakeGpu(path)
        data = bytes(range(256)) * 4
        with open({str(tmp_path / "d.bin")!r}, "wb") as f:
            f.write(data)
        fh = cpp.gds_file_handle({str(tmp_path / "d.bin")!r}, False, True)
        dev = cpp.gpu_malloc(1024)
        reader = cpp.gds_file_reader(1, True, 5)
        fake.delay("cudaSetDevice", 0.3)  # the worker is slow to start reading
        request = reader.submit_read(fh, cpp.gds_device_buffer(dev, 1024, True), 0, 1024, 0, 1024)
        del fh
        gc.collect()
        print(reader.wait_read(request), cpp.read_buffer(dev, 1024) == data, fake.last_device())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1024 True 5\n"
