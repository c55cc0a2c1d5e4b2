import pytest

from zelkio import cpp


def test_accessors_and_no_checks_at_construction():
    buf = cpp.gds_device_buffer(2**64 - 1, 2**64 - 1, True)
    assert (buf.get_base_address(), buf.get_length()) == (2**64 - 1, 2**64 - 1)
    with pytest.raises(TypeError):
        cpp.gds_device_buffer(-1, 0, False)


def test_memmove_host_overlapping_ranges(host_block, capfd):
    src = host_block(b"0123456789")
    tmp = cpp.gds_device_buffer(host_block(bytes(10)), 10, False)
    buf = cpp.gds_device_buffer(src, 10, False)
    assert buf.memmove(2, 0, tmp, 8) == 0
    assert cpp.read_buffer(src, 10) == b"0101234567"
    assert buf.memmove(0, 3, tmp, 7) == 0
    assert cpp.read_buffer(src, 10) == b"1234567567"
    assert capfd.readouterr() == ("", "")


def test_memmove_debug_line(host_block, capfd, debug_log):
    buf = cpp.gds_device_buffer(host_block(b"abcd"), 4, False)
    tmp = cpp.gds_device_buffer(host_block(b"...."), 4, False)
    assert buf.memmove(0, 2, tmp, 2) == 0
    base, staging = buf.get_base_address(), tmp.get_base_address()
    line = capfd.readouterr().out
    assert line.startswith(
        f"[DEBUG] gds_device_buffer.memmove: dst={base:#x}, src={base + 2:#x}, tmp={staging:#x}, length=2, elapsed="
    )
    assert line.endswith(" us\n")


def test_memmove_length_zero_is_silent_even_on_empty_table(capfd, debug_log):
    # Before any load the GPU table has no copy entry: a zero-length move must not need one.
    buf = cpp.gds_device_buffer(0, 0, True)
    assert buf.memmove(0, 0, cpp.gds_device_buffer(0, 0, True), 0) == 0
    assert capfd.readouterr() == ("", "")


REFUSED = "gds_device_buffer.memmove: request runs past the end of the buffer"


@pytest.mark.parametrize(
    "dst_off, src_off, tmp_length, length, line",
    [
        (11, 0, 10, 1, "gds_device_buffer.memmove: length is smaller than request dst_off, tmp.length=10, _dst_off=11"),
        (0, 11, 10, 1, "gds_device_buffer.memmove: length is smaller than request src_off, tmp.length=10, _src_off=11"),
        (0, 0, 3, 4, "gds_device_buffer.memmove: tmp is smaller than request length, tmp.length=3, length=4"),
        (8, 0, 10, 3, f"{REFUSED}, length=10, dst_off=8, src_off=0, request length=3"),
        (0, 9, 10, 2, f"{REFUSED}, length=10, dst_off=0, src_off=9, request length=2"),
        (10, 10, 10, 1, f"{REFUSED}, length=10, dst_off=10, src_off=10, request length=1"),
        (1, 0, 2**64 - 1, 2**64 - 1, f"{REFUSED}, length=10, dst_off=1, src_off=0, request length={2**64 - 1}"),
    ],
    ids=["dst_off", "src_off", "tmp-short", "dst-end", "src-end", "at-end", "wrapping"],
)
def test_memmove_refusals_copy_nothing(host_block, capfd, dst_off, src_off, tmp_length, length, line):
    data = b"0123456789"
    src = host_block(data)
    staging = host_block(b"." * 10)
    buf = cpp.gds_device_buffer(src, 10, False)
    # The tmp descriptor may claim more than the block: a refused request must not touch it.
    assert buf.memmove(dst_off, src_off, cpp.gds_device_buffer(staging, tmp_length, False), length) == -1
    assert capfd.readouterr() == ("", line + "\n")
    assert cpp.read_buffer(src, 10) == data
    assert cpp.read_buffer(staging, 10) == b"." * 10


def test_memmove_offsets_at_the_end_pass(host_block):
    buf = cpp.gds_device_buffer(host_block(b"ab"), 2, False)
    assert buf.memmove(2, 2, cpp.gds_device_buffer(host_block(b".."), 2, False), 0) == 0


def test_cufile_register_on_host_table(host_block, capfd, debug_log):
    base = host_block(bytes(64))
    buf = cpp.gds_device_buffer(base, 64, False)
    # Offsets are not checked against the length: registration is the driver's business.
    assert buf.cufile_register(16, 1000) == 0
    assert buf.cufile_deregister(16) == 0
    out = capfd.readouterr().out.splitlines()
    assert out[0].startswith(
        f"[DEBUG] gds_device_buffer.cufile_register: addr={base + 16:#x}, offset=16, length=1000, register="
    )
    assert out[1].startswith(f"[DEBUG] gds_device_buffer.cufile_deregister: addr={base + 16:#x}, offset=16, elapsed=")


def test_cufile_register_on_empty_gpu_table_fails():
    buf = cpp.gds_device_buffer(4096, 64, True)
    assert (buf.cufile_register(0, 64), buf.cufile_deregister(0)) == (-1, -1)


def test_read_buffer(host_block):
    address = host_block(bytes(range(16)))
    assert cpp.read_buffer(address, 16) == bytes(range(16))
    assert cpp.read_buffer(address, 0) == b""


def test_read_buffer_too_long_for_bytes():
    with pytest.raises(RuntimeError, match="^Could not allocate bytes object!$"):
        cpp.read_buffer(4096, 2**63)


def test_memmove_through_gpu_table(run_python, fake_gpu_libs):
    result = run_python(f"""
        import ctypes
        from fake_gpu import FakeGpu
        from zelkio import cpp
        path = {str(fake_gpu_libs.cuda)!r}
        cpp.load_library_functions(path)
        fake = FakeGpu(path)
        dev, tmp = cpp.gpu_malloc(8), cpp.gpu_malloc(8)
        ctypes.memmove(dev, b"abcdefgh", 8)
        buf = cpp.gds_device_buffer(dev, 8, True)
        staging = cpp.gds_device_buffer(tmp, 8, True)
        print(buf.memmove(0, 4, staging, 4), cpp.read_buffer(dev, 8), fake.calls("cudaMemcpy"), fake.last_memcpy_kind())
        print(buf.cufile_register(0, 8), buf.cufile_deregister(0))
        fake.fail("cudaMemcpy", 700)
        print(buf.memmove(0, 4, staging, 4), flush=True)
        fake.fail("cudaMemcpy", 701, after=1)
        print(buf.memmove(0, 4, staging, 4), cpp.read_buffer(dev, 8), flush=True)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "0 b'efghefgh' 2 4"
    assert lines[1] == "0 0"
    assert lines[2].startswith("gds_device_buffer.memmove: cudaMemcpy[0](tmp=0x")
    assert lines[2].endswith(", length=4) failed, err=700")
    assert lines[3] == "-1"
    assert lines[4].startswith("gds_device_buffer.memmove: cudaMemcpy[1](dst=0x")
    assert lines[4].endswith(", length=4) failed, err=701")
    assert lines[5] == "-1 b'efghefgh'"
