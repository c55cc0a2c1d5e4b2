"""Threaded reader speed beside a plain pread loop of the same bytes, measured in the same run.

Reads a page-cached file (1 GiB by default) into one host buffer with nogds_file_reader
(positional and mapped modes, 1, 2 and 4 threads, several bounce-buffer sizes) and with
gds_file_reader (1, 2 and 4 threads), in requests of --request-mib each. Prints GB/s for each
configuration with its ratio to a single-threaded plain pread loop into the same buffer. Run
after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_readers.py
"""

import argparse
import ctypes
import os
import tempfile

from bench_timing import best_seconds
from zelkio import cpp

MIB = 1 << 20


def write_file(path, size):
    block = os.urandom(16 * MIB)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
        f.write(block[: size % len(block)])


def plain_pread_loop(fd, address, size, chunk):
    view = memoryview((ctypes.c_char * size).from_address(address)).cast("B")
    done = 0
    while done < size:
        got = os.preadv(fd, [view[done : done + chunk]], done)
        if got <= 0:
            raise OSError("short read")
        done += got


def read_with(reader, submit, size, request):
    ids = [submit(reader, offset, min(request, size - offset)) for offset in range(0, size, request)]
    for request_id in ids:
        if reader.wait_read(request_id) in (0, -1):
            raise RuntimeError("request failed")


def sample_offsets(size, count=256, block=64 * 1024):
    step = max(size // count, block)
    return [offset for offset in range(0, size - block + 1, step)] + [size - block]


def samples(address, size, block=64 * 1024):
    """Spread-out slices of the buffer: enough to catch misplaced or missing requests cheaply."""
    return [ctypes.string_at(address + offset, block) for offset in sample_offsets(size, block=block)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--request-mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    size, request = args.size_mib * MIB, args.request_mib * MIB

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "weights.bin")
        write_file(path, size)
        fd = os.open(path, os.O_RDONLY)
        address = cpp.cpu_malloc(size)
        if address == 0:
            raise MemoryError("cannot allocate the destination")
        try:
            buf = cpp.gds_device_buffer(address, size, False)
            plain_pread_loop(fd, address, size, request)  # warms the page cache and the buffer
            expected = samples(address, size)
            limit = size / best_seconds(lambda: plain_pread_loop(fd, address, size, request), args.runs) / 1e9
            print(f"{size // MIB} MiB page-cached file, {request // MIB} MiB requests, best of {args.runs}")
            print(f"{'plain pread loop (1 thread)':<44} {limit:6.2f} GB/s   ratio  1.00")

            configs = []
            for use_mmap in (False, True):
                for threads in (1, 2, 4):
                    for bounce_kib in (256, 1024, 4096):
                        name = f"nogds {'mmap ' if use_mmap else 'pread'} {threads} thr, bounce {bounce_kib:>4} KiB"
                        configs.append(
                            (
                                name,
                                lambda m=use_mmap, t=threads, b=bounce_kib: cpp.nogds_file_reader(m, b, t, False, -1),
                                lambda r, off, n: r.submit_read(fd, buf, off, n, off),
                            )
                        )
            handle = cpp.gds_file_handle(path, False, False)
            for threads in (1, 2, 4):
                configs.append(
                    (
                        f"gds (pread fallback) {threads} thr",
                        lambda t=threads: cpp.gds_file_reader(t, False, -1),
                        lambda r, off, n: r.submit_read(handle, buf, off, n, off, size),
                    )
                )

            best = (0.0, "")
            for name, make_reader, submit in configs:
                reader = make_reader()
                ctypes.memset(address, 0, 64 * 1024)
                figure = size / best_seconds(lambda r=reader, s=submit: read_with(r, s, size, request), args.runs) / 1e9
                if samples(address, size) != expected:
                    raise RuntimeError(f"{name}: wrong bytes")
                print(f"{name:<44} {figure:6.2f} GB/s   ratio {figure / limit:5.2f}")
                best = max(best, (figure, name))
                del reader
            print(f"best: {best[1]} at {best[0] / limit:.2f} of the plain pread loop")
        finally:
            cpp.cpu_free(address)
            os.close(fd)


if __name__ == "__main__":
    main()
