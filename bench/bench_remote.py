"""Loading a model from an S3 store over loopback: zelkio beside its peers on the same bytes, all
measured in the same run.

The store is a local SeaweedFS (tests/s3_store.py) holding a ~1 GB bf16 transformer (--quick:
~340 MB) twice: as ZELK (raw, CRC-32) and as safetensors. Each client runs in a fresh process and
fetches the whole model into host memory:

  zelkio      zelkio.load("s3://...") with its defaults (16 requests of 8 MiB in flight), verified
  curl -Z     the ZELK object as 8 MiB ranges, 16 in parallel (`curl -Z --aws-sigv4`), to /dev/null
  boto3       the ZELK object as 8 MiB ranged get_object calls on 16 threads into one buffer
  runai       runai-model-streamer's SafetensorsStreamer over its S3 backend, the safetensors object
  new memory  no network: as many bytes of new memory filled on one thread (numpy advises an array
              this large to huge pages, as zelkio's own are), the page zeroing any loader that
              returns tensors pays and curl writing to /dev/null does not

Before its clock, each Python child touches and frees as much huge-page memory as the load fills
(see SETTLE) and runs with one BLAS thread, as bench_load's children do. Figures: medians of --runs
interleaved rounds of wall seconds, MB/s, client CPU-seconds per GB
(user + system of the client process and its threads), and zelkio's speed over each peer's. The
store runs on the same two cores, so the load average is printed beside the figures. The peers
(boto3, runai-model-streamer with its S3 backend) are installed into the venv by this script when
missing; `make test` does not need them.

Run after `make build`:  PYTHONPATH=python .venv/bin/python bench/bench_remote.py [--quick] [--runs N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import zelkio  # noqa: E402
from s3_store import running_store  # noqa: E402

PEERS = {
    "boto3": "boto3",
    "runai_model_streamer": "runai-model-streamer",
    "runai_model_streamer_s3": "runai-model-streamer-s3",
}
CHUNK = 8 << 20
PARALLEL = 16

# Each Python child prints {"seconds": wall, "cpu": CPU seconds of all its threads, "bytes": fetched},
# both taken around the fetch only, not the interpreter's start and imports (zelkio's own, of numpy
# and ml_dtypes when a load first needs them, done before the clock as the peers import their
# libraries); curl's are its process's.
# Run by each Python child before its clock, as bench_load's children do: touches and frees as much
# huge-page memory as the load fills. A virtual machine may hand free memory back to its host
# within seconds, and the first touch of such memory costs many times a normal fault, so without it
# a figure depends on what ran in the seconds before.
SETTLE = r"""
import mmap, os
settle = int(os.environ["SETTLE_BYTES"])
memory = mmap.mmap(-1, settle, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
memory.madvise(mmap.MADV_HUGEPAGE)
for at in range(0, settle, 4096):
    memory[at] = 1
memory.close()
"""
CHILDREN = {
    "zelkio": r"""
import json, sys, time
import zelkio, zelkio.numpy  # imports numpy and ml_dtypes
start, cpu = time.perf_counter(), time.process_time()
_, tensors = zelkio.load(sys.argv[1])
print(json.dumps({"seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu,
                  "bytes": sum(t.nbytes for t in tensors.values())}))
""",
    "new memory": r"""
import json, sys, time
import numpy as np
size = int(sys.argv[1])
start, cpu = time.perf_counter(), time.process_time()
np.empty(size, np.uint8).fill(1)
print(json.dumps({"seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu, "bytes": size}))
""",
    "boto3": r"""
import json, os, sys, time
from concurrent.futures import ThreadPoolExecutor
import boto3, botocore.config
bucket, key, chunk, parallel = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
client = boto3.client("s3", endpoint_url=os.environ["AWS_ENDPOINT_URL_S3"],
                      config=botocore.config.Config(max_pool_connections=parallel))
start, cpu = time.perf_counter(), time.process_time()
size = client.head_object(Bucket=bucket, Key=key)["ContentLength"]
out = bytearray(size)
view = memoryview(out)
def fetch(first):
    last = min(first + chunk, size) - 1
    body = client.get_object(Bucket=bucket, Key=key, Range=f"bytes={first}-{last}")["Body"]
    done = first
    while piece := body.read(1 << 20):
        view[done : done + len(piece)] = piece
        done += len(piece)
    assert done == last + 1
with ThreadPoolExecutor(parallel) as pool:
    list(pool.map(fetch, range(0, size, chunk)))
print(json.dumps({"seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu, "bytes": size}))
""",
    "runai": r"""
import json, sys, time
from runai_model_streamer import SafetensorsStreamer
start, cpu = time.perf_counter(), time.process_time()
total = 0
with SafetensorsStreamer() as streamer:
    streamer.stream_file(sys.argv[1])
    for name, tensor in streamer.get_tensors():
        total += tensor.numel() * tensor.element_size()
print(json.dumps({"seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu, "bytes": total}))
""",
}


def ensure_peers() -> None:
    """Installs the peers this benchmark compares with, when missing (PyPI, the venv's pip)."""
    import importlib.util

    missing = [package for module, package in PEERS.items() if importlib.util.find_spec(module) is None]
    if missing:
        print(f"installing the peers: {' '.join(missing)}", flush=True)
        subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", *missing], check=True
        )


def model(layers: int) -> dict[str, np.ndarray]:
    """A bf16 transformer's weights (random bits: nothing for a codec to find), ~100 MB a layer."""
    import ml_dtypes

    rng = np.random.default_rng(0)
    hidden, ffn = 2048, 5632
    shapes = {"embed": (32000, hidden)}
    for layer in range(layers):
        for name, shape in {
            "attn.qkv": (3 * hidden, hidden),
            "attn.out": (hidden, hidden),
            "mlp.up": (2 * ffn, hidden),
            "mlp.down": (hidden, ffn),
            "norm": (hidden,),
        }.items():
            shapes[f"layers.{layer}.{name}"] = shape
    return {
        name: rng.integers(0, 1 << 16, size=shape, dtype=np.uint16).view(ml_dtypes.bfloat16)
        for name, shape in shapes.items()
    }


def run_child(command: list[str], env: dict[str, str]) -> dict[str, float]:
    """Runs one client; its wall and CPU seconds and bytes (its own report, else its process's)."""
    before = os.times()
    result = subprocess.run(command, env=env, capture_output=True, text=True, check=False, timeout=900)
    after = os.times()
    if result.returncode != 0:
        raise RuntimeError(f"{command[:3]} failed: {result.stderr[-2000:]}")
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    elapsed = after.elapsed - before.elapsed
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    report = json.loads(lines[-1]) if lines else {"seconds": elapsed, "bytes": 0, "cpu": cpu}
    return {"seconds": report["seconds"], "bytes": report["bytes"], "cpu": report["cpu"]}


def curl_command(store, key: str, size: int) -> list[str]:
    from s3_store import ACCESS_KEY, BUCKET, SECRET_KEY

    # A range, like the keys and the output, belongs to one transfer only when each transfer is its
    # own operation (`--next`); otherwise the last -r given applies to every URL.
    command = ["curl", "-Z", "--parallel-max", str(PARALLEL)]
    for first in range(0, size, CHUNK):
        command += ["--next"] if first else []
        command += ["-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{ACCESS_KEY}:{SECRET_KEY}"]
        command += [
            "-r",
            f"{first}-{min(first + CHUNK, size) - 1}",
            "-o",
            "/dev/null",
            f"{store.endpoint}/{BUCKET}/{key}",
        ]
    return command


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a ~340 MB model instead of ~1 GB")
    parser.add_argument("--runs", type=int, default=3, help="interleaved rounds (median reported)")
    parser.add_argument("--no-peers", action="store_true", help="zelkio and curl only (installs nothing)")
    args = parser.parse_args()
    if not args.no_peers:
        ensure_peers()
    tensors = model(2 if args.quick else 8)
    with tempfile.TemporaryDirectory(prefix="zelkio-bench-remote-") as scratch:
        scratch = Path(scratch)
        zelkio.save(scratch / "model.zelk", tensors, compress=False)
        from safetensors.numpy import save_file

        save_file({name: value.view(np.uint16) for name, value in tensors.items()}, str(scratch / "model.safetensors"))
        sizes = {name: (scratch / name).stat().st_size for name in ("model.zelk", "model.safetensors")}
        del tensors
        (scratch / "store").mkdir()
        with running_store(scratch / "store") as store:
            for name in sizes:
                store.put(name, (scratch / name).read_bytes())
            env = {**os.environ, **store.environment(), "AWS_EC2_METADATA_DISABLED": "true"}
            # runai's S3 backend: path-style addressing on a custom endpoint.
            env |= {"AWS_ENDPOINT_URL": store.endpoint, "RUNAI_STREAMER_S3_USE_VIRTUAL_ADDRESSING": "0"}
            env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), env.get("PYTHONPATH", "")])
            # One BLAS thread: numpy's otherwise spin for about 0.1 s after import, while the load runs.
            env |= {"SETTLE_BYTES": str(sizes["model.zelk"]), "OPENBLAS_NUM_THREADS": "1"}
            child = {name: SETTLE + body for name, body in CHILDREN.items()}
            clients = {
                "zelkio": [sys.executable, "-c", child["zelkio"], "s3://models/model.zelk"],
                "curl -Z": curl_command(store, "model.zelk", sizes["model.zelk"]),
            }
            if not args.no_peers:
                clients["boto3"] = [sys.executable, "-c", child["boto3"], "models", "model.zelk", str(CHUNK), "16"]
                clients["runai"] = [sys.executable, "-c", child["runai"], "s3://models/model.safetensors"]
            clients["new memory"] = [sys.executable, "-c", child["new memory"], str(sizes["model.zelk"])]
            results: dict[str, list[dict[str, float]]] = {name: [] for name in clients}
            for command in clients.values():  # a warm-up round, not counted
                run_child(command, env)
            for _ in range(args.runs):
                for client, command in clients.items():
                    figures = run_child(command, env)
                    if client == "curl -Z":
                        figures["bytes"] = sizes["model.zelk"]
                    results[client].append(figures)
            load = os.getloadavg()
    print(f"\nmodel: {sizes['model.zelk'] / 1e9:.2f} GB ZELK, {sizes['model.safetensors'] / 1e9:.2f} GB safetensors")
    print(
        f"load average during the run (1/5/15 min): {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs"
    )
    zelkio_seconds = statistics.median(r["seconds"] for r in results["zelkio"])
    print(f"{'client':10} {'seconds':>8} {'MB/s':>8} {'CPU s/GB':>9} {'zelkio speed / its':>19}")
    for client, runs in results.items():
        seconds = statistics.median(r["seconds"] for r in runs)
        size = statistics.median(r["bytes"] for r in runs)
        cpu = statistics.median(r["cpu"] / (r["bytes"] / 1e9) for r in runs)
        ratio = "" if client in ("zelkio", "new memory") else f"{seconds / zelkio_seconds:.2f}"
        print(f"{client:10} {seconds:8.3f} {size / seconds / 1e6:8.0f} {cpu:9.2f} {ratio:>19}")


if __name__ == "__main__":
    main()
