"""Public Wycheproof signature vectors, each group's key certified in a leaf of a test root."""

import json
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.serialization import load_pem_public_key
from signing_pki import Issued, issue, new_root

from zelkio import cpp

# Public Wycheproof vectors, kept in the repository as they were published (see its README).
VECTORS_DIR = Path(__file__).resolve().parent / "wycheproof"

# (file, algorithm, whether valid vectors must verify: False for the raw r||s encodings,
# which the algorithm never accepts).
VECTOR_FILES = [
    ("ecdsa_secp256r1_sha256_test.json", "sha256-ecdsa", True),
    ("ecdsa_secp256r1_sha256_p1363_test.json", "sha256-ecdsa", False),
    ("rsa_pss_2048_sha256_mgf1_32_test.json", "sha256-rsa-pss", True),
    ("rsa_signature_2048_sha256_test.json", "sha256-rsa-pkcs1", True),
    ("rsa_signature_2048_sha256_test.json", "sha256-rsa", True),
]


@pytest.fixture(scope="module")
def root():
    return new_root("zelkio wycheproof root")


@pytest.fixture(scope="module")
def leaf_for_key(root):
    """Certifies each distinct public key once, for all files and algorithms of the module."""
    leaves = {}

    def leaf(public_key_pem):
        if public_key_pem not in leaves:
            public_key = load_pem_public_key(public_key_pem.encode())
            leaves[public_key_pem] = Issued(issue("zelkio wycheproof signer", public_key, root), None).pem
        return leaves[public_key_pem]

    return leaf


@pytest.mark.parametrize(
    "file_name, algorithm, valid_verifies",
    VECTOR_FILES,
    ids=[f"{name.removesuffix('_test.json')}-{algorithm}" for name, algorithm, _ in VECTOR_FILES],
)
def test_every_vector_gets_its_verdict(root, leaf_for_key, file_name, algorithm, valid_verifies):
    vectors = json.loads((VECTORS_DIR / file_name).read_text())
    wrong = []
    checked = 0
    for group in vectors["testGroups"]:
        leaf_pem = leaf_for_key(group["publicKeyPem"])
        for test in group["tests"]:
            result = cpp.verify_x509_signature(
                leaf_pem, "", root.pem, bytes.fromhex(test["msg"]), bytes.fromhex(test["sig"]), algorithm
            )
            checked += 1
            assert (result["chain_trusted"], result["certificate_policy_valid"]) == (True, True)
            if test["result"] == "acceptable":
                continue
            must_verify = test["result"] == "valid" and valid_verifies
            refused_with_reason = not result["signature_valid"] and result["signature_error"] != ""
            if result["signature_valid"] is not must_verify or (not must_verify and not refused_with_reason):
                wrong.append((test["tcId"], test["result"], test["comment"], result["signature_error"]))
            assert result["trusted"] is result["signature_valid"]
    assert checked == vectors["numberOfTests"]
    assert wrong == []
