"""Streaming reader speed beside a plain pread loop and gds_file_reader, in the same run.

Loads the tests' fake CUDA runtime (host memory plays the device), then reads a page-cached file
(1 GiB by default) into one "device" buffer with dstorage_stream_reader.read_to_cuda, with a
single-threaded plain pread loop of the same bytes in 64 MiB requests, and with gds_file_reader
at 1, 2 and 4 threads (its best is shown). Prints GB/s and ratios to the pread loop.

Then the overlap, from its parts measured alone: the read (the same 64 MiB positional reads into
one pinned staging buffer, what the reader's queue does) and the copy (the same copies out of a
staging buffer through the fake runtime's cudaMemcpy: its memmove plus an injected delay, set so
the delays add up to the read time). If reading chunk k overlaps copying chunk k - 1, read_to_cuda
with the delay takes max(read, copy), not their sum.
Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_dstorage.py
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_readers import plain_pread_loop, read_with, samples, write_file
from bench_timing import best_seconds, gbps
from zelkio import cpp

MIB = 1 << 20
CHUNK = 64 * MIB
FAKES = Path(__file__).resolve().parents[1] / "tests" / "fakes"


def build_fake_runtime(directory):
    library = os.path.join(directory, "libfakecudart.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, str(FAKES / "fake_gpu.c")], check=True)
    return library


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    size = args.size_mib * MIB

    with tempfile.TemporaryDirectory() as directory:
        library = build_fake_runtime(directory)
        cpp.load_library_functions(library)
        sys.path.insert(0, str(FAKES))
        from fake_gpu import FakeGpu

        fake = FakeGpu(library)
        if not cpp.is_cuda_found() or cpp.init_dstorage() != "ok":
            raise RuntimeError("the fake runtime did not load")

        path = os.path.join(directory, "weights.bin")
        write_file(path, size)
        fd = os.open(path, os.O_RDONLY)
        dst = cpp.gpu_malloc(size)
        if dst == 0:
            raise MemoryError("cannot allocate the destination")
        try:
            plain_pread_loop(fd, dst, size, CHUNK)  # warms the page cache and the destination
            expected = samples(dst, size)

            def check(name):
                if samples(dst, size) != expected:
                    raise RuntimeError(f"{name}: wrong bytes")
                ctypes.memset(dst, 0, 64 * 1024)

            limit = gbps(size, best_seconds(lambda: plain_pread_loop(fd, dst, size, CHUNK), args.runs))
            print(
                f"{size // MIB} MiB page-cached file into fake-runtime device memory, best of {args.runs}, "
                f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}"
            )
            print(f"{'plain pread loop (1 thread, 64 MiB)':<40} {limit:6.2f} GB/s   ratio  1.00")

            handle = cpp.gds_file_handle(path, False, True)
            buf = cpp.gds_device_buffer(dst, size, True)
            gds_best = (0.0, 0)
            for threads in (1, 2, 4):
                reader = cpp.gds_file_reader(threads, True, 0)
                submit = lambda r, off, n: r.submit_read(handle, buf, off, n, off, size)  # noqa: E731
                figure = gbps(size, best_seconds(lambda r=reader, s=submit: read_with(r, s, size, CHUNK), args.runs))
                check(f"gds_file_reader {threads} thr")
                gds_best = max(gds_best, (figure, threads))
            print(
                f"{f'gds_file_reader (best: {gds_best[1]} thr)':<40} {gds_best[0]:6.2f} GB/s   ratio {gds_best[0] / limit:5.2f}"
            )

            fh = cpp.dstorage_file_handle()
            stream = cpp.dstorage_stream_reader()
            if not fh.open(path) or not stream.is_ready():
                raise RuntimeError("the stream reader is not ready")

            def stream_all():
                if stream.read_to_cuda(fh, dst, 0, size) != size:
                    raise RuntimeError(f"read_to_cuda failed, last_hresult {stream.last_hresult():#x}")

            stream_seconds = best_seconds(stream_all, args.runs)
            check("read_to_cuda")
            figure = gbps(size, stream_seconds)
            print(f"{'dstorage_stream_reader.read_to_cuda':<40} {figure:6.2f} GB/s   ratio {figure / limit:5.2f}")

            runtime = fake.lib
            runtime.cudaMemcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
            pinned = ctypes.c_void_p()
            if runtime.cudaHostAlloc(ctypes.byref(pinned), ctypes.c_size_t(CHUNK), 0) != 0:
                raise MemoryError("cannot allocate the staging buffer")
            staging = pinned.value
            chunks = [(offset, min(CHUNK, size - offset)) for offset in range(0, size, CHUNK)]
            staging_view = memoryview((ctypes.c_char * CHUNK).from_address(staging)).cast("B")

            def read_alone():
                for offset, length in chunks:
                    if os.preadv(fd, [staging_view[:length]], offset) != length:
                        raise OSError("short read")

            def copy_alone():
                for offset, length in chunks:
                    if runtime.cudaMemcpy(dst + offset, staging, length, 4) != 0:
                        raise RuntimeError("cudaMemcpy failed")

            read = best_seconds(read_alone, args.runs)
            delay = read / len(chunks)
            fake.delay("cudaMemcpy", delay)
            copy = best_seconds(copy_alone, args.runs)
            total = best_seconds(stream_all, args.runs)
            fake.delay("cudaMemcpy", 0)
            check("read_to_cuda with slow copies")
            runtime.cudaFreeHost(pinned)
            print(
                f"overlap, {len(chunks)} chunks, each copy delayed {delay * 1e3:.1f} ms (delays = read time): "
                f"read alone {read:.3f} s, copy alone {copy:.3f} s, read_to_cuda {total:.3f} s"
            )
            print(
                f"  read_to_cuda / max(read, copy) = {total / max(read, copy):.2f}   "
                f"read_to_cuda / (read + copy) = {total / (read + copy):.2f}"
            )
            stream.close()
            fh.close()
        finally:
            cpp.gpu_free(dst)
            os.close(fd)


if __name__ == "__main__":
    main()
