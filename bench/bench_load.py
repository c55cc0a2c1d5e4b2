"""Loading whole models: zelkio beside a reference pipeline built from the same libraries
(bench/reference_load.c: libdeflate, OpenSSL, libzstd; largest payloads first, 1 MiB blocks hashed
right after their read, destination in fresh huge-page memory), beside safetensors (numpy and
torch) and np.fromfile, all measured in the same run.

Cases (full run / --quick):
  demo      the demo transformer, 8 layers, 337 MB of bf16 weights and f32 norms / 2 layers, 116 MB
  1GB       the same with 36 layers, 1.04 GB / 12 layers, 370 MB
  tensor    one bf16 tensor of 1 GiB / 256 MiB (zstd modes: chunks of 16 MiB)
  small     100 000 tensors of 1 KiB / 20 000. The reference reads a job list of offsets, sizes and
            checksums written before its clock starts: it opens no header, parses and checks no
            directory (names, UTF-8, ranges, header digest) and makes no per-tensor object. So the
            warm raw and crc32 rows also show zelkio without its open (the open timed alone in the
            same rounds) and torch's own cost of as many tensors (views of one buffer split in C++)
  mapped    the 1GB model (--quick: demo) into torch, every page touched after the load: zelkio
            mapped (mmap=True) and copied (mmap=False) beside safetensors.torch.load_file,
            runai-model-streamer and tensorizer (installed into the venv by this bench when
            missing), warm and cold; the limits of checking CRC-32 in place (the reference
            reading every byte of a fresh private mapping once, and taking its CRC-32, on two
            threads); peak RSS and what top shows (resident anonymous and file pages); and a
            1/8 row slice of a default-saved 256 MiB CRC-32 tensor (bytes read). Two touches,
            the same code for every loader, timed with the load: "one byte a page" (a strided
            sum over a uint8 view of each tensor: what using the tensors costs at least, all
            rows) and "every byte read" (torch's max over a uint8 view of each tensor, on one
            thread: the whole model used once; warm, zelkio raw and crc32 mapped beside
            safetensors.torch, the peer as defined for the speed targets). For those three the
            touch after the load is also shown alone: its wall and its thread's CPU time, and the
            share of the file its process then maps in 2 MiB pieces (FilePmdMapped). The crc32
            targets show their bound from the same run: verifying reads every byte once, so such
            a load takes at least the read-once limit, and a touch of every byte after it at
            least the peer's own (on a busy machine the limit, on two threads, may come out slower
            than the load it bounds)
  chunks    one bf16 tensor of 256 MiB / 128 MiB, zstd + CRC-32, stored whole and in chunks of
            4, 16 and 64 MiB: warm load time and a 1/8 row slice's bytes read (the default
            chunking's measurement)
Modes: raw, crc32, sha256, zstd+crc32, zstd+sha256. zstd rows show two limits measured in the same
run: the reference decoding on both cores without checksums, and with them. Warm: the file is page-cached; cold: evicted
with posix_fadvise(DONTNEED) before each run (what stays resident is checked with fincore).
Each load runs in a fresh process: wall time, CPU time (all threads) and peak RSS. Before the
timer starts, each process (the reference too) touches and frees as much huge-page memory as the
load will fill, then resets its peak RSS: a virtual machine may hand free memory back to its host
within seconds, and the first touch of such memory costs ten times a normal fault, so without it
a figure depends on what ran in the seconds before. Python children run with one BLAS thread:
numpy's BLAS threads otherwise spin for about 0.1 s after import, while the load runs, and no load
uses them. Figures are
medians of --runs interleaved rounds; ratios are reference (or peer) wall / zelkio wall, so 1.0
is as fast and above 1.0 faster. The chunked tensor (zstd+sha256) is also loaded on one thread,
by the reference and by zelkio, and the two-thread load compared with that one core. The run ends
with the speed targets, each ratio beside its goal with the figures, limit and peer it comes from.
Also `verify`
beside the reference without a destination, and a GPU load through the fake runtime with a copy
delay equal to the decode time.
Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_load.py [--quick]
"""

import argparse
import importlib.util
import json
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import zelkio
from zelkio import cpp, demo, zelk
from zelkio._format import BYTE_SHUFFLED

ROOT = Path(__file__).resolve().parents[1]

REFERENCE = ROOT / "build" / "dev" / "native" / "reference_load"
FAKE_GPU = ROOT / "tests" / "fakes" / "fake_gpu.c"
MODES = {
    "raw": dict(compress=False, checksum=None),
    "crc32": dict(compress=False, checksum="crc32"),
    "sha256": dict(compress=False, checksum="sha256"),
    "zstd+crc32": dict(compress=True, checksum="crc32", min_ratio=1.0),
    "zstd+sha256": dict(compress=True, checksum="sha256", min_ratio=1.0),
}
CHUNK = 16 << 20
MIB = 1 << 20

# Runs one load in a fresh interpreter; prints its wall and CPU seconds and peak RSS.
CHILD = r"""
import json, os, sys, time
kind, path, cold, settle = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
touch = sys.argv[5] if len(sys.argv) > 5 else ""  # "page", "bytes" or none
if kind == "zelkio":
    from zelkio import zelk
    load = lambda: zelk.load(path)
elif kind == "zelkio-1-thread":
    from zelkio import zelk
    load = lambda: zelk.load(path, workers=1)
elif kind == "zelkio-torch":
    import torch
    from zelkio import load as zelkio_load  # the package imports its readers on first use: not timed
    load = lambda: zelkio_load(path, framework="torch")
elif kind in ("zelkio-torch-mmap", "zelkio-torch-copy"):
    import torch
    import zelkio.torch
    from zelkio import frameworks, reading  # imported on first use: not timed, as the peers' imports
    frameworks.framework_named("torch")  # its tables: built once a process, not timed
    load = lambda: zelkio.torch.load_file(path, mmap=kind.endswith("mmap"))
elif kind == "runai":
    import torch
    from runai_model_streamer import SafetensorsStreamer
    def load():
        out = {}
        with SafetensorsStreamer() as streamer:
            streamer.stream_file(path)
            for name, tensor in streamer.get_tensors():
                out[name] = tensor
        return out
elif kind == "tensorizer":
    import torch
    from tensorizer import TensorDeserializer
    def load():
        with TensorDeserializer(path, device="cpu") as tensors:
            return dict(tensors)
elif kind == "slice":
    import zelkio
    def load():
        with zelkio.open(path) as reader:
            rows = reader.shape("w")[0]
            return reader.get_slice("w")[: rows // 8]
elif kind == "verify":
    from zelkio.file import ZelkFile
    def load():
        with ZelkFile(path) as file:
            file.verify()
elif kind == "safetensors-numpy":
    from safetensors.numpy import load_file
    load = lambda: load_file(path)
elif kind == "safetensors-torch":
    import torch
    from safetensors.torch import load_file
    load = lambda: load_file(path)
elif kind == "zelkio-open":  # the open alone: lock, header read, parse, header digest, names as text
    from zelkio.file import ZelkFile
    load = lambda: ZelkFile(path)
elif kind == "torch-views":  # torch's own cost of as many tensors, each a view of one buffer, made in C++
    import torch
    from zelkio.file import ZelkFile
    with ZelkFile(path) as file:
        count = len(file)
    one_buffer = torch.zeros(count, dtype=torch.uint8)
    load = lambda: dict(enumerate(one_buffer.split(1)))
elif kind == "fromfile":
    import numpy as np
    load = lambda: np.fromfile(path, np.uint8)
if settle:
    import mmap
    memory = mmap.mmap(-1, settle, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    memory.madvise(mmap.MADV_HUGEPAGE)
    for at in range(0, settle, 4096):
        memory[at] = 1
    memory.close()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak RSS starts again from here
if cold:
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
def read_chars():
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
def resident():
    with open("/proc/self/status") as status:
        return sum(int(line.split()[1]) * 1024 for line in status if line.split(":")[0] in ("RssAnon", "RssFile"))
rchar, base = read_chars(), resident()
wall, cpu = time.perf_counter(), time.process_time()
result = load()
loaded = time.perf_counter() - wall  # the load alone, before the touch
touch_cpu = 0.0
if touch:  # "page": one byte of every page, what using the tensors costs at least; "bytes": every byte
    torch.set_num_threads(1)  # a pool of two spins waiting for a core on a busy machine: ten times slower
    touch_cpu = time.thread_time()
    for tensor in result.values():
        flat = tensor.reshape(-1).view(torch.uint8)
        if flat.numel():
            flat[::4096].sum() if touch == "page" else flat.max()
    touch_cpu = time.thread_time() - touch_cpu  # the touch's own CPU: wall beyond it waited for a core
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
rchar = read_chars() - rchar
# VmHWM, not ru_maxrss: a child's ru_maxrss starts from its parent's, which holds the test model.
with open("/proc/self/status") as status:
    fields = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in status if line.split(":")[0] in
              ("VmHWM", "RssAnon", "RssFile")}
# How much of the file the process maps in 2 MiB pieces now (FilePmdMapped): one TLB entry each,
# where a page-table entry a 4 KiB page makes reading them later cost a TLB miss a page.
with open("/proc/self/smaps") as smaps:
    name, huge, ours = " " + os.path.realpath(path), 0, False
    for line in smaps:
        if line[0] in "0123456789abcdef" and ":" not in line.split()[0]:
            ours = line.rstrip("\n").endswith(name)
        elif ours and line.startswith("FilePmdMapped:"):
            huge += int(line.split()[1]) * 1024
print(json.dumps(dict(wall=wall, loaded=loaded, cpu=cpu, touch_cpu=touch_cpu, peak=fields["VmHWM"], anon=fields["RssAnon"],
                      file=fields["RssFile"], rchar=rchar, base=base, huge=huge / os.path.getsize(path))))
"""


def measure(kind, path, cold, settle=0, touch=""):
    """One load of `kind` in a fresh process, after touching `settle` bytes of fresh memory; with
    `touch` "page", one byte of every page of the result is read before the timer stops, with
    "bytes" every byte (torch's max over a uint8 view of each tensor: the same code for every loader)."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(path), "1" if cold else "0", str(settle), touch],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return json.loads(done.stdout)


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


def cache_side_by_side(paths, piece=64 * MIB):
    """Writes the files out, evicts them and reads them back into the page cache a piece of each in
    turn: the file written first would otherwise hold more of its pages in 2 MiB folios (memory
    fragments as the bench writes), which a mapping maps a page-table entry at a time fewer, so
    touching it costs less."""
    files = [open(path, "rb", buffering=0) for path in paths]
    for file in files:
        os.fsync(file.fileno())  # dirty pages are not evicted
        os.posix_fadvise(file.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    buffer, reading = bytearray(piece), list(files)
    while reading:
        reading = [file for file in reading if file.readinto(buffer) == piece]
    for file in files:
        file.close()


def huge_folio_share(path):
    """The share of the page-cached file `path` a private mapping maps in 2 MiB pieces once touched."""
    with open(path, "rb") as file:
        mapping = mmap.mmap(file.fileno(), 0, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ)
    pages = np.frombuffer(mapping, np.uint8)[::4096]
    pages.sum()
    del pages
    with open("/proc/self/smaps") as smaps:
        lines = smaps.read().splitlines()
    mapping.close()
    start = next(i for i, line in enumerate(lines) if line.endswith(" " + str(Path(path).resolve())))
    huge = next(line for line in lines[start:] if line.startswith("FilePmdMapped:"))
    return int(huge.split()[1]) * 1024 / os.path.getsize(path)


def resident_bytes(path):
    """What fincore reports resident of `path`, or None without fincore."""
    if not shutil.which("fincore"):
        return None
    out = subprocess.run(
        ["fincore", "--bytes", "--noheadings", "--output", "RES", str(path)], capture_output=True, text=True
    )
    return int(out.stdout.split()[0]) if out.returncode == 0 and out.stdout.strip() else None


def job_list(path, folder, checksums=True):
    """The reference's job list for the ZELK file at `path`: one line per stored payload (without
    `checksums`, none is checked: the decode limit)."""
    with open(path, "rb") as file:
        info = zelk.parse(file.fileno(), str(path))
    start, lines = info["header_length"], []
    for record in info["tensor_records"]:
        pieces = record.chunks if record.storage_format == "chunked_raw_dense" else [record]
        for p in pieces:
            shuffle = record.shuffle_elem_size if p.flags & BYTE_SHUFFLED else 0
            lines.append(
                (
                    start + p.payload_offset,
                    p.stored_nbytes,
                    p.logical_nbytes,
                    p.codec,
                    p.checksum_type,
                    p.checksum,
                    shuffle,
                )
            )
    if not checksums:
        lines = [(o, s, n, z, 0, bytes(32), e) for o, s, n, z, _, _, e in lines]
    jobs = folder / (Path(path).name + (".jobs" if checksums else ".nochecksum.jobs"))
    jobs.write_text("".join(f"{o} {s} {n} {z} {t} {c.hex()} {e}\n" for o, s, n, z, t, c, e in lines))
    return jobs


def measure_reference(path, jobs, cold, threads=2, verify=False, mapped=False):
    """The reference on `jobs`: loading into fresh memory, `verify` without destination, `mapped`
    in place on a private mapping of the file."""
    if cold:
        evict(path)
    extra = ["verify"] if verify else ["mapped"] if mapped else []
    command = [str(REFERENCE), str(jobs), str(path), str(threads), "1"] + extra
    lines = subprocess.run(command, capture_output=True, text=True, check=True).stdout.splitlines()
    # Timed by the program itself; its CPU time is process-wide, so both threads count.
    wall, cpu = map(float, lines[0].split())
    return dict(wall=wall, cpu=cpu, peak=int(lines[-1].split()[1]) * 1024)


def median(samples, key):
    return statistics.median(sample[key] for sample in samples)


def row(label, ours, limit=None, peer=None, raw_size=None):
    wall, cpu, peak = median(ours, "wall"), median(ours, "cpu"), median(ours, "peak")
    text = f"  {label:<34} wall {wall:7.3f} s  cpu {cpu:7.3f} s  peak {peak / MIB:7.0f} MiB"
    if raw_size:
        text += f" ({peak / raw_size:4.2f}x raw)"
    if limit:
        text += (
            f"  reference {median(limit, 'wall'):7.3f} s cpu {median(limit, 'cpu'):6.3f} s"
            f" peak {median(limit, 'peak') / MIB:5.0f} MiB  ratio {median(limit, 'wall') / wall:5.2f}"
        )
    if peer:
        name, samples = peer
        text += f"  {name} {median(samples, 'wall'):7.3f} s  ratio {median(samples, 'wall') / wall:5.2f}"
    print(text, flush=True)


# The speed targets, each with its figure, limit and peer from the same run, printed together last.
TARGETS = []


def target(name, ratio, goal, detail, at_most=False):
    """Records a target: `ratio` against `goal` (a floor, or with `at_most` a ceiling)."""
    met = ratio <= goal if at_most else ratio >= goal
    TARGETS.append((name, ratio, ("<= " if at_most else ">= ") + f"{goal:g}", "met" if met else "missed", detail))


def print_targets():
    if not TARGETS:
        return
    print(f"\ntargets ({load_average()}):", flush=True)
    for name, ratio, goal, verdict, detail in TARGETS:
        print(f"  {name:<52} {ratio:6.2f} (target {goal}, {verdict})  {detail}", flush=True)


def bf16_noise(count, seed):
    out = np.empty(count, np.uint16)
    rng = np.random.default_rng(seed)
    for start in range(0, count, CHUNK):
        part = rng.standard_normal(min(CHUNK, count - start), dtype=np.float32) * np.float32(0.02)
        out[start : start + len(part)] = demo.to_bf16(part)
    return out


def make_case(name, quick, folder):
    """(tensors, file maker): the tensors to save and how to save them in a mode."""
    if name == "demo":
        _, tensors = demo.make_model(2 if quick else 8, 1024, 2816, 32000)
    elif name == "1GB":
        _, tensors = demo.make_model(12 if quick else 36, 1024, 2816, 32000)
    elif name == "tensor":
        tensors = {"w": ("BF16", bf16_noise((256 if quick else 1024) * MIB // 2, 1))}
    else:
        rng = np.random.default_rng(2)
        tensors = {f"t{i}": rng.integers(0, 8, 1024, dtype=np.uint8) for i in range(20_000 if quick else 100_000)}

    def save(mode, path):
        options = MODES[mode]
        if name == "tensor" and options["compress"]:
            zelkio.save(path, tensors, shuffle=None, chunk_bytes=CHUNK, **options)
        else:
            zelk.save(path, tensors, **options)

    return tensors, save


# The peers of the small-tensor case, run in the same rounds as zelkio; torch only warm, where the
# interpreter's own costs are not drowned by the reads.
SMALL_PEERS = {
    "warm": ["safetensors-numpy", "zelkio-torch", "safetensors-torch", "zelkio-open", "torch-views"],
    "cold": ["safetensors-numpy"],
}


def print_per_tensor(samples, count):
    """Per-tensor wall time of zelkio beside safetensors, numpy and (when measured) torch."""
    pairs = [("numpy", "zelkio", "safetensors-numpy"), ("torch", "zelkio-torch", "safetensors-torch")]
    for framework, ours, theirs in pairs:
        if ours in samples and theirs in samples:
            mine, peer = (median(samples[kind], "wall") / count * 1e6 for kind in (ours, theirs))
            print(
                f"    per tensor ({framework}): zelkio {mine:.2f} us, safetensors {peer:.2f} us, "
                f"ratio zelkio/safetensors {mine / peer:.2f}",
                flush=True,
            )


def safetensors_file(tensors, folder):
    try:
        from safetensors.numpy import save_file
    except ImportError:
        return None
    path = folder / "model.safetensors"
    save_file({name: value[1] if isinstance(value, tuple) else value for name, value in tensors.items()}, path)
    return path


def bench_case(name, args, folder):
    tensors, save = make_case(name, args.quick, folder)
    raw_size = sum(demo.nbytes(value) for value in tensors.values())
    print(f"\n{name}: {len(tensors):,} tensors, {raw_size / 1e6:,.0f} MB", flush=True)
    peers = {}
    st_path = safetensors_file(tensors, folder)
    raw_path = folder / "raw.bin"
    with open(raw_path, "wb") as out:
        for value in tensors.values():
            (value[1] if isinstance(value, tuple) else value).tofile(out)
    del tensors
    for temperature in ("warm", "cold"):
        cold = temperature == "cold"
        peers[temperature] = {"np.fromfile": [measure("fromfile", raw_path, cold, raw_size) for _ in range(args.runs)]}
        if st_path:
            for kind in ("safetensors-numpy", "safetensors-torch"):
                peers[temperature][kind] = [measure(kind, st_path, cold, raw_size) for _ in range(args.runs)]
    if name == "tensor":
        evict(raw_path)
        print(f"  after eviction fincore reports {resident_bytes(raw_path)} bytes resident", flush=True)
    for temperature, samples in peers.items():
        for kind, peer_samples in samples.items():
            row(f"{kind} ({temperature})", peer_samples, raw_size=raw_size)
    for mode in MODES:
        path = folder / f"{mode}.zelk"
        save(mode, path)
        jobs = job_list(path, folder)
        for temperature in ("warm", "cold"):
            cold = temperature == "cold"
            # Many small tensors measure per-tensor cost, so their peers run in the same rounds.
            kinds = ["zelkio", *SMALL_PEERS[temperature]] if name == "small" and st_path else ["zelkio"]
            samples, limit, decode = {kind: [] for kind in kinds}, [], []
            # The decode limit of a warm zstd mode runs in the same rounds: its ratio then compares
            # loads that met the same load of the machine.
            decode_jobs = job_list(path, folder, checksums=False) if mode.startswith("zstd") and not cold else None
            for _ in range(args.runs):  # interleaved rounds
                limit.append(measure_reference(path, jobs, cold))
                if decode_jobs:
                    decode.append(measure_reference(path, decode_jobs, False))
                for kind in kinds:
                    samples[kind].append(
                        measure(kind, st_path if kind.startswith("safetensors") else path, cold, raw_size)
                    )
            peers_now = {**peers[temperature], **samples}
            peer = ("safetensors-numpy", peers_now["safetensors-numpy"]) if st_path else None
            row(f"zelkio {mode} ({temperature})", samples["zelkio"], limit, peer, raw_size)
            if decode_jobs:
                ours = median(samples["zelkio"], "wall")
                alone, combined = median(decode, "wall"), median(limit, "wall")
                print(
                    f"    limits on {os.cpu_count()} cores: decode alone {alone:.3f} s "
                    f"(zelkio at {alone / ours:.2f} of it), decode + checksum "
                    f"{combined:.3f} s (at {combined / ours:.2f}); {load_average()}",
                    flush=True,
                )
                # CRC-32 is nearly free beside decoding: its target is the decode alone.
                limit_name, limit_wall = ("decode", alone) if mode == "zstd+crc32" else ("decode + SHA-256", combined)
                peer_text = f", safetensors numpy {median(peer[1], 'wall'):.3f} s" if peer else ""
                target(
                    f"{name}: {mode} (warm) / two-core {limit_name} limit",
                    limit_wall / ours,
                    0.9,
                    f"zelkio {ours:.3f} s, {limit_name} limit {limit_wall:.3f} s{peer_text}",
                )
            if name == "small" and st_path:
                print_per_tensor(samples, len(jobs.read_text().splitlines()))
            if name == "small" and mode in ("raw", "crc32") and not cold:
                ours, reference = median(samples["zelkio"], "wall"), median(limit, "wall")
                target(
                    f"small: {mode} (warm) / C reference",
                    reference / ours,
                    1 / 1.1,
                    f"zelkio {ours:.3f} s, reference {reference:.3f} s",
                )
                if "zelkio-open" in samples:
                    # What the reference never does: it reads a job list written before its clock.
                    opened = median(samples["zelkio-open"], "wall")
                    print(
                        f"    without the open (header read, parse, header digest, names; {opened:.3f} s), zelkio "
                        f"{ours - opened:.3f} s = reference / zelkio {reference / (ours - opened):.2f}; torch's own "
                        f"cost of as many tensors (views of one buffer made in C++) "
                        f"{median(samples['torch-views'], 'wall'):.3f} s",
                        flush=True,
                    )
                if "zelkio-torch" in samples:
                    torch_wall = median(samples["zelkio-torch"], "wall")
                    target(
                        f"small: {mode} (warm) torch time / numpy time",
                        torch_wall / ours,
                        1.5,
                        f"torch {torch_wall:.3f} s, numpy {ours:.3f} s, safetensors torch "
                        f"{median(peers_now['safetensors-torch'], 'wall'):.3f} s",
                        at_most=True,
                    )
        if name == "tensor" and mode == "zstd+sha256":
            one_core, ours_one_core, ours = [], [], []
            for _ in range(args.runs):
                one_core.append(measure_reference(path, jobs, False, threads=1))
                ours_one_core.append(measure("zelkio-1-thread", path, False, raw_size))
                ours.append(measure("zelkio", path, False, raw_size))
            wall = median(ours, "wall")
            print(
                f"    chunked zstd+sha256 (warm) on one core: reference {median(one_core, 'wall'):.3f} s, "
                f"zelkio {median(ours_one_core, 'wall'):.3f} s; zelkio on {os.cpu_count()} threads {wall:.3f} s = "
                f"{median(one_core, 'wall') / wall:.2f}x the reference's core, "
                f"{median(ours_one_core, 'wall') / wall:.2f}x its own",
                flush=True,
            )
        if name in ("demo", "1GB"):
            ours = [measure("verify", path, False) for _ in range(args.runs)]
            limit = [measure_reference(path, jobs, False, verify=True) for _ in range(args.runs)]
            row(f"zelkio verify {mode} (warm)", ours, limit)
        if name == "demo" and mode == "zstd+crc32" and args.gpu:
            bench_gpu(path, folder)
        os.remove(path)


# A GPU load through the fake runtime, its parts measured alone: decoding (the same engine run
# without destinations: read, verify and decode into a reused window, everything but the copy),
# then the copies alone (the same 1 MiB blocks on a stream from one pinned block, the fake's
# memmove plus its delay), with each copy's delay set so that the delays add up to the decoding
# time. Overlapped, the load takes max(decode, copy); serialised, their sum. The copies alone run
# first, so the loads find the fake's "device" memory faulted in, as a GPU's needs no faulting.
GPU_CHILD = r"""
import ctypes, json, sys, time
from fake_gpu import FakeGpu
from zelkio import cpp
from zelkio.file import ZelkFile

lib, path = sys.argv[1], sys.argv[2]
cpp.load_library_functions(lib)
fake = FakeGpu(lib)
runtime = fake.lib
BLOCK = 1 << 20

def best(work, runs=3):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)

with ZelkFile(path) as file:
    records = file.records
    devices = [cpp.gpu_malloc(max(r.logical_nbytes, 1)) for r in records]
    copies = [(device + at, min(BLOCK, r.logical_nbytes - at))
              for r, device in zip(records, devices) for at in range(0, r.logical_nbytes, BLOCK)]
    pinned = ctypes.c_void_p()
    runtime.cudaHostAlloc(ctypes.byref(pinned), ctypes.c_size_t(BLOCK), 0)

    def copy_alone():
        stream = ctypes.c_void_p()
        runtime.cudaStreamCreateWithFlags(ctypes.byref(stream), 1)  # non-blocking, as the engine's
        for target, length in copies:
            runtime.cudaMemcpyAsync(ctypes.c_void_p(target), pinned, ctypes.c_size_t(length), 1, stream)
        runtime.cudaStreamSynchronize(stream)
        runtime.cudaStreamDestroy(stream)

    def load():
        file.decode_all(list(zip(records, devices)), on_gpu=True)

    decode = best(file.verify)
    fake.delay("cudaMemcpyAsync", decode / len(copies))
    copy = best(copy_alone)
    synchronised = lambda: fake.calls("cudaStreamSynchronize") + fake.calls("cudaDeviceSynchronize")
    before = synchronised()
    total = best(load)
    synchronises = (synchronised() - before) / 3
print(json.dumps(dict(decode=decode, copy=copy, total=total, copies=len(copies), synchronises=synchronises)))
"""


def bench_gpu(path, folder):
    lib = folder / "libfakecudart.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib), str(FAKE_GPU)], check=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(FAKE_GPU.parent)]))
    out = subprocess.run(
        [sys.executable, "-c", GPU_CHILD, str(lib), str(path)], capture_output=True, text=True, env=env, check=True
    )
    got = json.loads(out.stdout)
    decode, copy, total = got["decode"], got["copy"], got["total"]
    print(
        f"  GPU load (fake runtime, {got['copies']} copies of up to 1 MiB, delays adding up to the decode time, "
        f"{got['synchronises']:.0f} synchronise per load): decode alone {decode:.3f} s, copy alone {copy:.3f} s, "
        f"total {total:.3f} s = {total / max(decode, copy):.2f}x max(decode, copy), "
        f"{total / (decode + copy):.2f}x their sum",
        flush=True,
    )


def load_average():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def ensure_peers():
    """Installs the streaming peers into this interpreter's environment when they are missing
    (the bench's own needs; `make test` never installs them). Returns the ones importable."""
    wanted = {"runai": "runai-model-streamer", "tensorizer": "tensorizer"}
    missing = [package for kind, package in wanted.items() if importlib.util.find_spec(PEER_MODULES[kind]) is None]
    if missing:
        print(f"  installing {', '.join(missing)} with pip", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=False, stderr=subprocess.DEVNULL)
        importlib.invalidate_caches()
    return [kind for kind in wanted if importlib.util.find_spec(PEER_MODULES[kind]) is not None]


PEER_MODULES = {"runai": "runai_model_streamer", "tensorizer": "tensorizer"}


def touch_row(label, samples, peer_name, peer, raw_size):
    ours, theirs = median(samples, "wall"), median(peer, "wall")
    grown = median([dict(growth=sample["peak"] - sample["base"]) for sample in samples], "growth")
    print(
        f"  {label:<40} wall {ours:7.3f} s  peak growth {grown / raw_size:4.2f}x raw"
        f"  {peer_name} {theirs:7.3f} s  ratio {theirs / ours:5.2f}",
        flush=True,
    )


def touch_after(samples):
    """The median wall time of the touch after the load in `samples`."""
    return statistics.median(sample["wall"] - sample["loaded"] for sample in samples)


def bench_mapped(args, folder):
    """Whole-model loads into torch with every page touched, zelkio mapped and copied beside the
    peers; the peak RSS of a mapped load; a 1/8 slice of a default-saved tensor."""
    import torch
    from safetensors.torch import save_file

    _, tensors = demo.make_model(2 if args.quick else 36, 1024, 2816, 32000)
    raw_size = sum(demo.nbytes(value) for value in tensors.values())
    as_torch = {
        name: torch.from_numpy(value[1]).view(torch.bfloat16) if isinstance(value, tuple) else torch.from_numpy(value)
        for name, value in tensors.items()
    }
    st_path = folder / "model.safetensors"
    save_file(as_torch, st_path)
    paths = {mode: folder / f"{mode}.zelk" for mode in ("raw", "crc32", "default")}
    zelkio.save(paths["raw"], tensors, compress=False, checksum=None)
    zelkio.save(paths["crc32"], tensors, compress=False, checksum="crc32")
    zelkio.save(paths["default"], tensors)  # zstd where it pays, CRC-32, chunks above 64 MiB
    peers = ensure_peers()
    if "tensorizer" in peers:
        from tensorizer import TensorSerializer

        serializer = TensorSerializer(str(folder / "model.tensors"))
        serializer.write_state_dict(as_torch)
        serializer.close()
    del tensors, as_torch
    print(
        f"\nmapped: {raw_size / 1e6:,.0f} MB of bf16 and f32 into torch, one byte a page touched (every byte read "
        f"where said); {load_average()}"
    )
    warm_files = {"safetensors": st_path, "zelkio raw": paths["raw"], "zelkio crc32": paths["crc32"]}
    cache_side_by_side(warm_files.values())
    shares = ", ".join(f"{name} {huge_folio_share(path):.0%}" for name, path in warm_files.items())
    print(f"  page cache read back side by side; held in 2 MiB folios: {shares}", flush=True)
    kinds = {
        "zelkio raw mapped": ("zelkio-torch-mmap", paths["raw"]),
        "zelkio raw copied": ("zelkio-torch-copy", paths["raw"]),
        "zelkio crc32 mapped": ("zelkio-torch-mmap", paths["crc32"]),
        "zelkio crc32 copied": ("zelkio-torch-copy", paths["crc32"]),
        "zelkio default (zstd, crc32)": ("zelkio-torch-mmap", paths["default"]),
        "safetensors.torch": ("safetensors-torch", st_path),
    }
    if "runai" in peers:
        kinds["runai-model-streamer"] = ("runai", st_path)
    if "tensorizer" in peers:
        kinds["tensorizer"] = ("tensorizer", folder / "model.tensors")
    # Limits of an in-place CRC-32 check of freshly mapped pages: every byte read once, and the
    # reference's CRC-32 (libdeflate), both on two threads over a private mapping of the file.
    read_jobs = job_list(paths["crc32"], folder, checksums=False)
    crc_jobs = job_list(paths["crc32"], folder)
    read_all = ("zelkio raw mapped", "zelkio crc32 mapped", "safetensors.torch")  # warm, every byte read too
    for temperature in ("warm", "cold"):
        cold = temperature == "cold"
        samples = {label: [] for label in kinds}
        every_byte = {label: [] for label in read_all}
        read_once, reference_crc = [], []
        for _ in range(args.runs):  # interleaved rounds
            for label, (kind, path) in kinds.items():
                samples[label].append(measure(kind, path, cold, raw_size, touch="page"))
                if not cold and label in every_byte:
                    every_byte[label].append(measure(kind, path, cold, raw_size, touch="bytes"))
            read_once.append(measure_reference(paths["crc32"], read_jobs, cold, mapped=True))
            reference_crc.append(measure_reference(paths["crc32"], crc_jobs, cold, mapped=True))
        print(f"  {temperature}: {load_average()}", flush=True)
        for label in kinds:
            for peer in ("safetensors.torch", "runai-model-streamer", "tensorizer"):
                if peer in samples and peer != label and (peer == "safetensors.torch" or temperature == "cold"):
                    touch_row(f"{label} ({temperature})", samples[label], peer, samples[peer], raw_size)
        if not cold:
            for label in read_all[:2]:
                touch_row(
                    f"{label} (warm, every byte read)",
                    every_byte[label],
                    "safetensors.torch",
                    every_byte["safetensors.torch"],
                    raw_size,
                )
        crc_wall = median(samples["zelkio crc32 mapped"], "wall")
        crc_loaded = median(samples["zelkio crc32 mapped"], "loaded")
        read_wall, reference_wall = median(read_once, "wall"), median(reference_crc, "wall")
        if not cold:
            after = [
                f"{label} {touch_after(every_byte[label]):.3f} s, CPU {median(every_byte[label], 'touch_cpu'):.3f} s, "
                f"{median(every_byte[label], 'huge'):.0%} in 2 MiB pieces"
                for label in read_all
            ]
            print(
                f"    every byte read, the touch after the load (wall, its thread's CPU, the share of the file it "
                f"found mapped in 2 MiB pieces): {'; '.join(after)}. Wall beyond CPU waited for a core",
                flush=True,
            )
        print(
            f"    limits of the in-place CRC-32 check ({temperature}, two threads, private mapping): every byte "
            f"read once {read_wall:.3f} s, the reference's CRC-32 {reference_wall:.3f} s; zelkio crc32 mapped "
            f"{crc_wall:.3f} s = {read_wall / crc_wall:.2f} of the read, {reference_wall / crc_wall:.2f} of the "
            f"reference; of it the load {crc_loaded:.3f} s = {read_wall / crc_loaded:.2f} of the read, "
            f"{reference_wall / crc_loaded:.2f} of the reference, the rest the touch after it, which the limits "
            f"leave out (the safetensors row touches one byte a page: it reads no payload bytes at all)",
            flush=True,
        )
        for label, goal in (("zelkio raw mapped", 1.0), ("zelkio crc32 mapped", 0.8)):
            ours = median(samples[label], "wall")
            limit_text = (
                f", read-once limit {read_wall:.3f} s (the load before the touch {crc_loaded:.3f} s)"
                if "crc32" in label
                else ""
            )
            if not cold:
                for touch, runs in (("one byte a page", samples), ("every byte read", every_byte)):
                    ours, theirs = median(runs[label], "wall"), median(runs["safetensors.torch"], "wall")
                    # Verifying reads every byte once before the touch: the load takes at least the
                    # read-once limit, and a touch of every byte after it at least the peer's own.
                    # Where the CPU's carry-less multiply is slow, the checksum and not the read
                    # sets the pace: the same bound over the reference's CRC-32 is printed too.
                    every = runs is every_byte
                    after = touch_after(runs["safetensors.torch"]) if every else 0
                    best = (
                        f"; bound {theirs / (read_wall + after):.2f} (the peer over the read-once limit"
                        f"{' and its own touch after its load' if every else ''}), "
                        f"{theirs / (reference_wall + after):.2f} over the reference's CRC-32"
                        if "crc32" in label
                        else ""
                    )
                    target(
                        f"mapped: {label} (warm) / safetensors.torch, {touch}",
                        theirs / ours,
                        goal,
                        f"zelkio {ours:.3f} s, safetensors {theirs:.3f} s{limit_text}{best}",
                    )
                continue
            for peer in ("runai-model-streamer", "tensorizer"):
                if peer in samples:
                    theirs = median(samples[peer], "wall")
                    target(
                        f"mapped: {label} (cold) / {peer}",
                        theirs / ours,
                        1.0,
                        f"zelkio {ours:.3f} s, {peer} {theirs:.3f} s{limit_text}",
                    )
        mapped = samples["zelkio raw mapped"]
        grown = median([dict(growth=sample["peak"] - sample["base"]) for sample in mapped], "growth")
        if not cold:
            target(
                "mapped: peak RSS growth of a raw mapped load / raw size",
                grown / raw_size,
                1.05,
                f"mapped pages counted; top's RES {(median(mapped, 'anon') + median(mapped, 'file')) / MIB:.0f} MiB, "
                f"SHR {median(mapped, 'file') / MIB:.0f} MiB",
                at_most=True,
            )
        print(
            f"    mapped load: peak RSS grew by {grown / raw_size:.2f}x raw over the process before it (mapped pages "
            f"counted); after it top's RES {(median(mapped, 'anon') + median(mapped, 'file')) / MIB:.0f} MiB, of "
            f"which SHR (file pages) {median(mapped, 'file') / MIB:.0f} MiB, the interpreter and torch the rest",
            flush=True,
        )
    big = folder / "big.zelk"
    rows = (256 if not args.quick else 128) * MIB // 2 // 4096
    zelkio.save(big, {"w": ("BF16", bf16_noise(rows * 4096, 3).reshape(rows, 4096))}, compress=False)
    tensor_bytes = rows * 4096 * 2
    sliced = [measure("slice", big, False) for _ in range(args.runs)]
    target(
        "slice: 1/8 rows of a default-saved CRC-32 tensor, bytes read",
        median(sliced, "rchar") / tensor_bytes,
        0.2,
        f"of {tensor_bytes / MIB:.0f} MiB in {median(sliced, 'wall'):.3f} s",
        at_most=True,
    )
    print(
        f"  1/8 row slice of a default-saved CRC-32 tensor of {tensor_bytes / MIB:.0f} MiB: read "
        f"{median(sliced, 'rchar') / tensor_bytes:.3f} of the tensor in {median(sliced, 'wall'):.3f} s; "
        f"{load_average()}",
        flush=True,
    )


def bench_chunks(args, folder):
    """One large tensor stored whole and in chunks of several sizes: load time and slice reads."""
    rows = (128 if args.quick else 256) * MIB // 2 // 4096
    tensor = ("BF16", bf16_noise(rows * 4096, 4).reshape(rows, 4096))
    size = rows * 4096 * 2
    print(f"\nchunks: one bf16 tensor of {size / MIB:.0f} MiB, zstd + CRC-32; {load_average()}", flush=True)
    whole = None
    for chunk in (0, 4 * MIB, 16 * MIB, 64 * MIB):
        path = folder / f"chunks-{chunk}.zelk"
        zelkio.save(path, {"w": tensor}, checksum="crc32", chunk_bytes=chunk)
        loads = [measure("zelkio", path, False, size) for _ in range(args.runs)]
        sliced = [measure("slice", path, False) for _ in range(args.runs)]
        wall = median(loads, "wall")
        whole = whole or wall
        label = "whole" if chunk == 0 else f"chunks of {chunk // MIB} MiB"
        print(
            f"  {label:<18} load {wall:6.3f} s ({whole / wall:4.2f}x whole), 1/8 row slice reads "
            f"{median(sliced, 'rchar') / size:.3f} of the tensor; {load_average()}",
            flush=True,
        )
        os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller cases")
    parser.add_argument("--runs", type=int, default=3, help="interleaved rounds per figure (median)")
    parser.add_argument("--cases", default="demo,1GB,tensor,small,mapped,chunks")
    parser.add_argument("--no-gpu", dest="gpu", action="store_false", help="skip the fake-GPU row")
    parser.add_argument("--gpu-only", action="store_true", help="only the fake-GPU row (demo model, zstd+crc32)")
    args = parser.parse_args()
    if not REFERENCE.exists():
        sys.exit(f"{REFERENCE} is missing: run `make build` first")
    print(f"{os.cpu_count()} CPUs, zelkio built against {cpp.__name__}; medians of {args.runs} rounds", flush=True)
    with tempfile.TemporaryDirectory(dir=ROOT / "build") as tmp:
        if args.gpu_only:
            tensors, save = make_case("demo", args.quick, Path(tmp))
            path = Path(tmp) / "zstd+crc32.zelk"
            save("zstd+crc32", path)
            del tensors
            bench_gpu(path, Path(tmp))
            return
        for name in args.cases.split(","):
            case_folder = Path(tmp) / name
            case_folder.mkdir()
            if name in ("mapped", "chunks"):
                (bench_mapped if name == "mapped" else bench_chunks)(args, case_folder)
            else:
                bench_case(name, args, case_folder)
            shutil.rmtree(case_folder)
    print_targets()


if __name__ == "__main__":
    main()
