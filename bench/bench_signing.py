"""verify_x509_signature speed beside the limit and a peer measured in the same run.

For each artifact size and algorithm, prints the time of one verification (chain of root,
intermediate and leaf, policy, signature) next to hashlib's SHA-256 of the same bytes (the
hashing limit of a one-pass check) and the cryptography package doing the same work (two
issuer-signature checks and the signature check), with the ratios. Run after `make build`:
PYTHONPATH=python .venv/bin/python bench/bench_signing.py
"""

import hashlib
import sys
from pathlib import Path

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "signing"))

import signing_pki as pki

from bench_timing import best_seconds
from zelkio import cpp

PEER_PADDING = {"pkcs1": padding.PKCS1v15(), "pss-32": pki.pss(32)}


def peer_verify(leaf, intermediate, root, data, signature, scheme):
    leaf_certificate, intermediate_certificate = leaf.certificate, intermediate.certificate
    leaf_certificate.verify_directly_issued_by(intermediate_certificate)
    intermediate_certificate.verify_directly_issued_by(root.certificate)
    public_key = leaf_certificate.public_key()
    if scheme == "ecdsa-der":
        public_key.verify(signature, data, ec.ECDSA(hashes.SHA256()))
    else:
        public_key.verify(signature, data, PEER_PADDING[scheme], hashes.SHA256())


def main():
    root = pki.new_root()
    intermediate = pki.new_intermediate(root)
    leaves = {"rsa": pki.new_leaf(intermediate, "rsa"), "ec": pki.new_leaf(intermediate, "ec")}
    cases = [
        ("sha256-rsa-pkcs1", "rsa", "pkcs1"),
        ("sha256-rsa-pss", "rsa", "pss-32"),
        ("sha256-ecdsa", "ec", "ecdsa-der"),
    ]
    print(
        f"{'algorithm':<18}{'data':>10}{'zelkio':>12}{'sha256 only':>14}{'peer':>12}{'limit/zelkio':>14}"
        f"{'peer/zelkio':>13}"
    )
    for size in (1024, 1 << 20, 16 << 20):
        data = bytes(range(256)) * (size // 256)
        for algorithm, key, scheme in cases:
            leaf = leaves[key]
            signature = pki.sign(leaf.key, data, scheme)
            verdict = cpp.verify_x509_signature(leaf.pem, intermediate.pem, root.pem, data, signature, algorithm)
            assert verdict["trusted"], verdict
            ours = best_seconds(
                lambda: cpp.verify_x509_signature(leaf.pem, intermediate.pem, root.pem, data, signature, algorithm)
            )
            limit = best_seconds(lambda: hashlib.sha256(data).digest())
            peer = best_seconds(lambda: peer_verify(leaf, intermediate, root, data, signature, scheme))
            print(
                f"{algorithm:<18}{size:>10}{ours * 1e3:>10.3f}ms{limit * 1e3:>12.3f}ms{peer * 1e3:>10.3f}ms"
                f"{limit / ours:>14.2f}{peer / ours:>13.2f}"
            )


if __name__ == "__main__":
    main()
