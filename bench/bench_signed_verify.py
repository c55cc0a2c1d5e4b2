"""Verifying a signed model: `zelkio verify --signature` beside the usual way and beside plain verify.

The model is the demo's (`make demo` writes build/demo/model.zelk; zstd, SHA-256 checksums). It is
signed once with a test certificate (chain of root, intermediate and RSA leaf). Timed, each as a
command of its own and the best of a few runs, all in this run:
  - zelkio verify MODEL --signature MODEL.sig --roots ROOTS: chain, policy, statement signature,
    header digest, every payload's SHA-256 (one pass over the file);
  - the peer: `sha256sum MODEL` plus `openssl dgst -sha256 -verify KEY -signature RAW MODEL` over
    the whole file (two passes, and no certificate chain at all);
  - zelkio verify MODEL: plain verify, decoding every tensor;
  - the limit: `cat MODEL` to /dev/null, reading the bytes once from the page cache.
Run after `make demo`: PYTHONPATH=python .venv/bin/python bench/bench_signed_verify.py [MODEL]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from cryptography.hazmat.primitives import serialization

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "signing"))

import signing_pki as pki  # noqa: E402

from bench_timing import best_seconds  # noqa: E402
from zelkio import sign, verify_signature  # noqa: E402


def run(*command, stdout=subprocess.DEVNULL):
    subprocess.run(command, check=True, stdout=stdout, env={**os.environ, "PYTHONPATH": str(ROOT / "python")})


def main():
    model = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "demo" / "model.zelk")
    if not model.exists():
        sys.exit(f"{model} is missing: run `make demo` first")
    size = model.stat().st_size
    root = pki.new_root()
    intermediate = pki.new_intermediate(root)
    leaf = pki.new_leaf(intermediate, "rsa")
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        files = {
            "key": leaf.key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            ),
            "public": leaf.key.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
            ),
            "leaf": leaf.pem.encode(),
            "chain": intermediate.pem.encode(),
            "roots": root.pem.encode(),
        }
        pem = {}
        for name, data in files.items():
            pem[name] = folder / f"{name}.pem"
            pem[name].write_bytes(data)
        signature = folder / "model.sig"
        raw_signature = folder / "model.raw.sig"
        sign(model, pem["key"], pem["leaf"], pem["chain"], output=signature)
        run("openssl", "dgst", "-sha256", "-sign", str(pem["key"]), "-out", str(raw_signature), str(model))
        assert verify_signature(model, signature, pem["roots"])["trusted"]

        zelkio = [sys.executable, "-m", "zelkio"]
        signed = best_seconds(
            lambda: run(*zelkio, "verify", str(model), "--signature", str(signature), "--roots", str(pem["roots"]))
        )
        in_process = best_seconds(lambda: verify_signature(model, signature, pem["roots"]))
        sha256sum = best_seconds(lambda: run("sha256sum", str(model)))
        openssl = best_seconds(
            lambda: run(
                "openssl",
                "dgst",
                "-sha256",
                "-verify",
                str(pem["public"]),
                "-signature",
                str(raw_signature),
                str(model),
            )
        )
        plain = best_seconds(lambda: run(*zelkio, "verify", "--quiet", str(model)))
        limit = best_seconds(lambda: run("cat", str(model)))
        startup = best_seconds(lambda: run(sys.executable, "-c", "import zelkio"))

    peer = sha256sum + openssl
    print(f"model {model}: {size / 1e6:,.0f} MB")
    rows = [
        ("zelkio verify --signature", signed),
        ("  of which: verify_signature in process", in_process),
        ("  of which: interpreter start and import", startup),
        ("sha256sum + openssl dgst -verify", peer),
        ("  sha256sum", sha256sum),
        ("  openssl dgst -verify", openssl),
        ("zelkio verify (plain, decodes)", plain),
        ("cat to /dev/null (read limit)", limit),
    ]
    for name, seconds in rows:
        print(f"{name:<42}{seconds:>9.3f} s{size / seconds / 1e9:>9.2f} GB/s")
    print(f"signed verify / peer:          {signed / peer:.2f}x the time (target <= 1.0)")
    print(f"signed verify / plain verify:  {signed / plain:.2f}x the time")
    print(f"signed verify / read limit:    {signed / limit:.2f}x the time")


if __name__ == "__main__":
    main()
