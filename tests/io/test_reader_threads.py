import os
import queue
import random
import threading

import pytest

from zelkio import cpp

GIL_CHECK = """
    import os, threading, time
    from fake_gpu import FakeGpu
    from zelkio import cpp
    path = {library!r}
    cpp.load_library_functions(path)
    fake = FakeGpu(path)
    with open("data.bin", "wb") as f:
        f.write(bytes(4096))
    dev = cpp.gpu_malloc(4096)
    buf = cpp.gds_device_buffer(dev, 4096, True)
    if {kind!r} == "nogds":
        reader = cpp.nogds_file_reader(False, 4, 1, True, 0)
        submit = lambda: reader.submit_read(os.open("data.bin", os.O_RDONLY), buf, 0, 4096, 0)
    else:
        fh = cpp.gds_file_handle("data.bin", False, True)
        reader = cpp.gds_file_reader(1, True, 0)
        submit = lambda: reader.submit_read(fh, buf, 0, 4096, 0, 4096)

    ticks = 0
    stop = False
    def ticker():
        global ticks
        while not stop:
            ticks += 1
            time.sleep(0.001)

    cpp.set_gil_release({switch})
    fake.delay("cudaSetDevice", 0.5)  # every worker starts by selecting its device
    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    request = submit()
    before = ticks
    result = reader.wait_read(request)
    during = ticks - before
    stop = True
    thread.join()
    print(result != 0, during)
"""


@pytest.mark.parametrize("kind", ["nogds", "gds"])
@pytest.mark.parametrize("switch", [True, False], ids=["switch-on", "switch-off"])
def test_wait_read_lets_other_threads_run_only_with_switch(run_python, fake_gpu_libs, tmp_path, kind, switch):
    result = run_python(GIL_CHECK.format(library=str(fake_gpu_libs.cuda), kind=kind, switch=switch), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    done, during = result.stdout.split()
    assert done == "True"
    # The ticker wakes about every millisecond; the wait lasts half a second.
    if switch:
        assert int(during) >= 20
    else:
        assert int(during) <= 3


# ---- stress: many requests across readers and threads ----

FILE_SIZE = 1 << 20
REQUESTS_PER_THREAD = 600
WINDOW = 8


def run_requests(make_reader, submit, fd_or_handle, data, region_base, region_size, seed, errors):
    """Submits requests in windows and checks every result and every landed byte."""
    rng = random.Random(seed)
    reader = make_reader()
    buf = cpp.gds_device_buffer(region_base, region_size, False)
    try:
        for _ in range(REQUESTS_PER_THREAD // WINDOW):
            pending = []
            cursor = 0
            for _ in range(WINDOW):
                length = rng.randrange(0, region_size // WINDOW)
                offset = rng.randrange(0, FILE_SIZE - length)
                pending.append((submit(reader, fd_or_handle, buf, offset, length, cursor), offset, length, cursor))
                cursor += length
            for request, offset, length, ptr_off in pending:
                result = reader.wait_read(request)
                expected = region_base + ptr_off if isinstance(reader, cpp.nogds_file_reader) else length
                if (
                    result != expected
                    or cpp.read_buffer(region_base + ptr_off, length) != data[offset : offset + length]
                ):
                    errors.append((seed, request, result, expected))
            ids = [p[0] for p in pending]
            if len(set(ids)) != len(ids):
                errors.append((seed, "duplicate ids", ids))
    except Exception as error:  # surfaces in the main thread's assertion
        errors.append((seed, repr(error)))


def submit_nogds(reader, fd, buf, offset, length, ptr_off):
    return reader.submit_read(fd, buf, offset, length, ptr_off)


def submit_gds(reader, fh, buf, offset, length, ptr_off):
    return reader.submit_read(fh, buf, offset, length, ptr_off, FILE_SIZE)


def producer_consumer(fd, data, region_base, region_size, errors):
    """One reader whose submits and waits come from two different threads."""
    reader = cpp.nogds_file_reader(False, 16, 3, False, -1)
    buf = cpp.gds_device_buffer(region_base, region_size, False)
    handoff = queue.Queue(maxsize=4)
    # In flight at once: four queued, one being waited for, one submitted while the queue is full.
    places = 8
    length = region_size // places

    def produce():
        for i in range(REQUESTS_PER_THREAD):
            offset = (i * 4099) % (FILE_SIZE - length)
            slot = i % places
            handoff.put((reader.submit_read(fd, buf, offset, length, slot * length), offset, slot))
        handoff.put(None)

    def consume():
        while (item := handoff.get()) is not None:
            request, offset, slot = item
            address = region_base + slot * length
            if (
                reader.wait_read(request) != address
                or cpp.read_buffer(address, length) != data[offset : offset + length]
            ):
                errors.append(("producer-consumer", request))

    threads = [threading.Thread(target=produce), threading.Thread(target=consume)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


@pytest.fixture
def gil_released():
    cpp.set_gil_release(True)
    yield
    cpp.set_gil_release(False)


def test_stress_many_requests_across_readers_and_threads(data_file, host_block, pattern, gil_released):
    data = os.urandom(FILE_SIZE)
    fd, path = data_file(data)
    fh = cpp.gds_file_handle(path, False, False)
    region = 64 * 1024
    configs = [
        (lambda: cpp.nogds_file_reader(False, 16, 3, False, -1), submit_nogds, fd),
        (lambda: cpp.nogds_file_reader(True, 64, 2, False, -1), submit_nogds, fd),
        (lambda: cpp.nogds_file_reader(False, 1, 1, False, 0), submit_nogds, fd),
        (lambda: cpp.gds_file_reader(4, False, -1), submit_gds, fh),
        (lambda: cpp.gds_file_reader(1, False, -1), submit_gds, fh),
    ]
    base = host_block(bytes(region * (len(configs) + 1)))
    errors = []
    threads = [
        threading.Thread(target=run_requests, args=(make, submit, target, data, base + i * region, region, i, errors))
        for i, (make, submit, target) in enumerate(configs)
    ]
    threads.append(
        threading.Thread(target=producer_consumer, args=(fd, data, base + len(configs) * region, region, errors))
    )
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert cpp.get_cpp_metrics().bounce_buffer_bytes == 0
