import os
import re
import subprocess
import sys

import pytest

from zelkio import cpp

GUARD = b"\xee" * 64


@pytest.fixture
def destination(host_block):
    """destination(size) -> (buffer, address) of a host region framed by guard bytes that no read
    may touch; check_guards() asserts they are intact."""
    made = []

    def make(size):
        address = host_block(GUARD + b"\0" * size + GUARD)
        made.append((address, size))
        return cpp.gds_device_buffer(address + len(GUARD), size, False), address + len(GUARD)

    def check_guards():
        for address, size in made:
            assert cpp.read_buffer(address, len(GUARD)) == GUARD
            assert cpp.read_buffer(address + len(GUARD) + size, len(GUARD)) == GUARD

    make.check_guards = check_guards
    return make


SLOT = 4096  # bounce_buffer_kib 8 over 2 threads


@pytest.mark.parametrize("use_mmap", [False, True], ids=["pread", "mmap"])
@pytest.mark.parametrize(
    "offset, length, ptr_off",
    [(0, 0, 0), (0, 1, 0), (5, SLOT, 3), (65536 + 7, SLOT + 1, 0), (1, 5 * SLOT + 17, 11), (0, 200_000, 0)],
    ids=["empty", "one", "one-slot", "slot-plus-one-mapped-past-64k", "many-chunks", "whole-file"],
)
def test_reads_land_exactly(data_file, destination, pattern, capfd, use_mmap, offset, length, ptr_off):
    data = pattern(200_000)
    fd, _ = data_file(data)
    buf, base = destination(ptr_off + length + 5)
    reader = cpp.nogds_file_reader(use_mmap, 8, 2, False, -1)
    request = reader.submit_read(fd, buf, offset, length, ptr_off)
    assert reader.wait_read(request) == base + ptr_off
    assert cpp.read_buffer(base, ptr_off + length + 5) == bytes(ptr_off) + data[offset : offset + length] + bytes(5)
    destination.check_guards()
    assert os.lseek(fd, 0, os.SEEK_CUR) == 0
    assert capfd.readouterr() == ("", "")


def test_ids_count_up_across_slots_and_failed_submits(data_file, destination, pattern):
    fd, _ = data_file(pattern(100))
    buf, base = destination(100)
    reader = cpp.nogds_file_reader(False, 3, 2, False, -1)
    ids = [reader.submit_read(fd, buf, i * 10, 10, i * 10) for i in range(10)]
    assert ids == list(range(1, 11))
    # Waiting out of order: results are by id, not by completion.
    assert [reader.wait_read(i) for i in reversed(ids)] == [base + (i - 1) * 10 for i in reversed(ids)]
    assert cpp.read_buffer(base, 100) == pattern(100)


def test_bounce_buffer_counter_and_metrics(data_file, destination):
    fd, _ = data_file(b"abc")
    buf, _ = destination(3)
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == 0
    reader = cpp.nogds_file_reader(False, 1000, 3, False, -1)
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == 0  # nothing until the first submit
    reader.wait_read(reader.submit_read(fd, buf, 0, 3, 0))
    second = cpp.nogds_file_reader(True, 1, 1, False, -1)
    second.wait_read(second.submit_read(fd, buf, 0, 3, 0))
    snapshot = cpp.get_cpp_metrics()
    assert snapshot.bounce_buffer_bytes == 1026048 + 1024
    del reader
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == 1024
    del second
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == 0
    snapshot.bounce_buffer_bytes = 7  # a copy: writing it changes nothing else
    assert (snapshot.bounce_buffer_bytes, cpp.get_cpp_metrics().bounce_buffer_bytes) == (7, 0)
    assert cpp.cpp_metrics().bounce_buffer_bytes == 0
    with pytest.raises(TypeError):
        snapshot.bounce_buffer_bytes = -1


@pytest.mark.parametrize(
    "args, message",
    [
        ((False, 8, 0, False, -1), "nogds_file_reader: max_threads must be at least 1, got 0"),
        ((False, 8, -3, False, -1), "nogds_file_reader: max_threads must be at least 1, got -3"),
        ((True, 0, 1, False, -1), "nogds_file_reader: bounce_buffer_kib must be at least 1, got 0"),
        ((False, 2**63, 4, False, -1), f"nogds_file_reader: bounce buffer of {2**63} KiB is too large"),
    ],
)
def test_constructor_refuses_bad_sizes(args, message):
    with pytest.raises(ValueError) as error:
        cpp.nogds_file_reader(*args)
    assert str(error.value) == message


def test_unknown_or_collected_id_raises_instead_of_hanging(data_file, destination):
    fd, _ = data_file(b"abc")
    buf, _ = destination(3)
    reader = cpp.nogds_file_reader(False, 4, 1, False, -1)
    for never_submitted in (0, 1, -1):
        with pytest.raises(
            IndexError, match=f"^nogds_file_reader.wait_read: no pending request with id {never_submitted}$"
        ):
            reader.wait_read(never_submitted)
    request = reader.submit_read(fd, buf, 0, 3, 0)
    reader.wait_read(request)
    with pytest.raises(IndexError, match="no pending request with id 1$"):
        reader.wait_read(request)


def oob(offset, length):
    return (
        f"nogds_file_reader._thread: out of bound access: 0xADDR, length=10, "
        f"request offset={offset}, request length={length}"
    )


PREAD_FAILED = (
    "nogds_file_reader._thread failed: pread(fd={fd}, buffer=ADDR, offset={offset}, count=0, l={length}), c={got}"
)
MMAP_FAILED = "nogds_file_reader._thread: mmap(fd={fd}, offset={offset}, length={length}) failed"


@pytest.mark.parametrize(
    "offset, length, ptr_off, pread_line, mmap_line",
    [
        (0, 11, 0, oob(0, 11), oob(0, 11)),
        (0, 6, 5, oob(5, 6), oob(5, 6)),
        (0, 0, 11, oob(11, 0), oob(11, 0)),
        (0, 2, 2**64 - 1, oob(2**64 - 1, 2), oob(2**64 - 1, 2)),
        (
            95,
            10,
            0,
            PREAD_FAILED.format(fd="{fd}", offset=95, length=10, got=5),
            MMAP_FAILED.format(fd="{fd}", offset=95, length=10),
        ),
        (-1, 5, 0, PREAD_FAILED.format(fd="{fd}", offset=2**64 - 1, length=5, got=0), None),
        (0, -1, 0, oob(0, 2**64 - 1), None),
    ],
    ids=[
        "too-long",
        "ptr_off-plus-length",
        "ptr_off-past-end",
        "wrapping",
        "past-eof",
        "negative-offset",
        "negative-length",
    ],
)
@pytest.mark.parametrize("use_mmap", [False, True], ids=["pread", "mmap"])
def test_failed_requests_report_zero_and_write_nothing(
    data_file, destination, pattern, capfd, use_mmap, offset, length, ptr_off, pread_line, mmap_line
):
    fd, _ = data_file(pattern(100))
    buf, base = destination(10)
    reader = cpp.nogds_file_reader(use_mmap, 4, 1, False, -1)
    assert reader.wait_read(reader.submit_read(fd, buf, offset, length, ptr_off)) == 0
    destination.check_guards()
    assert cpp.read_buffer(base, 10) == bytes(10)
    line = mmap_line if use_mmap else pread_line
    # Mapped mode refuses negative offsets and lengths without a line.
    assert normalized(capfd.readouterr().out) == ([] if line is None else [line.format(fd=fd)])


def test_reader_keeps_working_after_failures(data_file, destination, pattern):
    fd, _ = data_file(pattern(100))
    buf, base = destination(10)
    reader = cpp.nogds_file_reader(False, 4, 1, False, -1)
    assert reader.wait_read(reader.submit_read(fd, buf, 95, 10, 0)) == 0
    assert reader.wait_read(reader.submit_read(fd, buf, 90, 10, 0)) == base
    assert cpp.read_buffer(base, 10) == pattern(100)[90:]


def normalized(text):
    """Output lines with addresses and durations replaced, which vary from run to run."""
    text = re.sub(r"0x[0-9a-f]{4,}", "ADDR", text)
    return re.sub(r"=\d+ us", "=N us", text).splitlines()


def test_debug_lines(data_file, destination, capfd, debug_log):
    fd, _ = data_file(bytes(3000))
    buf, _ = destination(3000)
    reader = cpp.nogds_file_reader(False, 2, 1, False, -1)
    reader.wait_read(reader.submit_read(fd, buf, 0, 3000, 0))
    del reader
    lines = normalized(capfd.readouterr().out)
    assert lines[0] == "[DEBUG] nogds_file_reader.submit_read: cudaHostAlloc, addr=ADDR, size=2048, elapsed=N us"
    # The worker's lines and the submit line race each other.
    assert sorted(lines[1:4]) == [
        f"[DEBUG] nogds_file_reader._thread: read (mmap=0), fd={fd}, offset=0, count=2048, c=2048, copy=N us, cuda_copy=N us",
        f"[DEBUG] nogds_file_reader._thread: read (mmap=0), fd={fd}, offset=0, count=3000, c=952, copy=N us, cuda_copy=N us",
        "[DEBUG] nogds_file_reader.submit_read #3, thread_id=1",
    ]
    assert lines[4:] == ["[DEBUG] cudaFreeHost, addr=ADDR, size=2048", "[DEBUG] ~nogds_file_reader: elapsed=N us"]


def test_mapped_debug_line(data_file, destination, capfd, debug_log):
    fd, _ = data_file(bytes(100))
    buf, _ = destination(10)
    reader = cpp.nogds_file_reader(True, 4, 1, False, -1)
    reader.wait_read(reader.submit_read(fd, buf, 0, 10, 0))
    assert f"[DEBUG] nogds_file_reader._thread: mmap, fd={fd}, offset=0, length=10, elapsed=N us" in normalized(
        capfd.readouterr().out
    )


# ---- through the fake GPU runtime ----


def fake_reader_script(path, body):
    return (
        f"""
        import os
        from fake_gpu import FakeGpu
        from zelkio import cpp
        path = {str(path)!r}
        cpp.load_library_functions(path)
        fake = FakeGpu(path)
        data = bytes(i % 251 for i in range(300_000))
        with open("data.bin", "wb") as f:
            f.write(data)
        fd = os.open("data.bin", os.O_RDONLY)
        dev = cpp.gpu_malloc(len(data))
        buf = cpp.gds_device_buffer(dev, len(data), True)
"""
        + body
    )


@pytest.mark.parametrize(
    "length, copies, synchronizes",
    [(131072, 1, 0), (131073, 2, 1), (65536, 1, 1), (2 * 131072 + 10, 3, 1)],
)
def test_gpu_copies_chunks_and_synchronizes_small_ones(
    run_python, fake_gpu_libs, tmp_path, length, copies, synchronizes
):
    result = run_python(
        fake_reader_script(
            fake_gpu_libs.cuda,
            f"""
        reader = cpp.nogds_file_reader(False, 256, 2, True, 3)
        request = reader.submit_read(fd, buf, 0, {length}, 0)
        print(reader.wait_read(request) == dev, cpp.read_buffer(dev, {length}) == data[:{length}])
        print(fake.calls("cudaHostAlloc"), fake.calls("cudaMemcpy"), fake.calls("cudaDeviceSynchronize"),
              fake.last_memcpy_kind(), fake.last_device())
        del reader
        print(fake.calls("cudaFreeHost"))
    """,
        ).replace("\n        ", "\n"),
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True True", f"1 {copies} {synchronizes} 1 3", "1"]


def test_gpu_failures(run_python, fake_gpu_libs, tmp_path):
    result = run_python(
        fake_reader_script(
            fake_gpu_libs.cuda,
            """
        reader = cpp.nogds_file_reader(True, 4, 1, True, -1)
        fake.fail("cudaHostAlloc", 2)
        print(reader.submit_read(fd, buf, 0, 10, 0), cpp.get_cpp_metrics().bounce_buffer_bytes, flush=True)
        fake.fail("cudaHostAlloc", 0)
        fake.fail("cudaMemcpy", 700, after=1)
        request = reader.submit_read(fd, buf, 0, 10000, 0)
        print(request, reader.wait_read(request), fake.last_device(), flush=True)
    """,
        ).replace("\n        ", "\n"),
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "nogds_file_reader.submit_read: cudaHostAlloc(4096) failed"
    assert lines[1] == "-1 0"
    assert lines[2].startswith("nogds_file_reader._thread: cudaMemcpy(0x")
    assert lines[2].endswith(", 4096) failed, err=700")
    assert lines[3] == "2 0 -1"


def test_without_runtime_use_gpu_reader_cannot_stage(data_file, destination, capfd):
    # Before any load the GPU table has no host allocation: the submit fails, cleanly.
    fd, _ = data_file(b"abc")
    buf, _ = destination(3)
    reader = cpp.nogds_file_reader(False, 4, 1, True, -1)
    assert reader.submit_read(fd, buf, 0, 3, 0) == -1
    assert capfd.readouterr().out == "nogds_file_reader.submit_read: cudaHostAlloc(4096) failed\n"
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == 0


SHRINKING_READS = """
import os, sys
from zelkio import cpp
path, size = sys.argv[1], 128 << 20
destination = cpp.cpu_malloc(size)
reader = cpp.nogds_file_reader(True, 64, 1, False, -1)
for attempt in range(3):
    with open(path, "wb") as file:
        file.truncate(size)
    fd = os.open(path, os.O_RDWR)
    request = reader.submit_read(fd, cpp.gds_device_buffer(destination, size, False), 0, size, 0)
    os.ftruncate(fd, 1 << 20)  # while the worker copies out of its mapping
    print("result", reader.wait_read(request), flush=True)
    os.close(fd)
"""


def test_a_file_cut_short_under_a_mapped_read_fails_that_request(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", SHRINKING_READS, str(tmp_path / "shrinking")],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(cpp.__file__))},
    )
    assert done.returncode == 0, done.stderr  # no SIGBUS
    results = [int(line.split()[1]) for line in done.stdout.splitlines() if line.startswith("result")]
    failures = [line for line in done.stdout.splitlines() if line.startswith("nogds_file_reader._thread: mmap(")]
    assert len(results) == 3 and results.count(0) == len(failures) > 0, done.stdout
