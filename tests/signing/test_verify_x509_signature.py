import os
import pty
import re
import select
import sys
from datetime import UTC
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
from signing_pki import (
    CODE_SIGNING,
    DAY,
    NOW,
    UNKNOWN_KEY_INFO,
    VERDICT_KEYS,
    asn1_time_text,
    new_intermediate,
    new_leaf,
    new_root,
    rsa_pss_public_key_info,
    sign,
    with_public_key_info,
)

from zelkio import cpp

DATA = b"zelkio artifact bytes\x00\xff" * 3

OPENSSL_ERROR = r"error:[0-9A-F]{8}:[^:]+:[^:]*:.+"


@pytest.fixture(scope="module")
def root():
    return new_root()


@pytest.fixture(scope="module")
def intermediate(root):
    return new_intermediate(root)


@pytest.fixture(scope="module")
def leaf(intermediate):
    return new_leaf(intermediate)


def verify(leaf, intermediate, root, data=DATA, signature=None, algorithm="sha256-rsa-pkcs1", scheme="pkcs1"):
    """Verifies with the chain of the fixtures; signs `data` with the leaf's key unless given a signature."""
    if signature is None:
        signature = sign(leaf.key, data, scheme)
    return cpp.verify_x509_signature(
        leaf.pem, intermediate.pem if intermediate else "", root.pem if root else "", data, signature, algorithm
    )


def test_trusted_verdict_lists_every_key_in_order(leaf, intermediate, root):
    result = verify(leaf, intermediate, root)
    certificate = leaf.certificate
    assert list(result) == VERDICT_KEYS
    assert result == {
        "trusted": True,
        "chain_trusted": True,
        "certificate_policy_valid": True,
        "signature_valid": True,
        "risk": "trusted",
        "subject": "O=zelkio tests,CN=zelkio test leaf",
        "issuer": "O=zelkio tests,CN=zelkio test intermediate",
        "not_before": asn1_time_text(certificate.not_valid_before_utc),
        "not_after": asn1_time_text(certificate.not_valid_after_utc),
        "chain_error": "",
        "signature_error": "",
    }


def test_empty_roots_give_the_early_verdict_without_checking_the_signature(leaf, intermediate):
    result = verify(leaf, intermediate, None)
    assert list(result) == VERDICT_KEYS
    assert {
        key: result[key] for key in VERDICT_KEYS if key not in ("subject", "issuer", "not_before", "not_after")
    } == {
        "trusted": False,
        "chain_trusted": False,
        "certificate_policy_valid": False,
        "signature_valid": False,
        "risk": "untrusted_issuer",
        "chain_error": "no trusted root certificates supplied",
        "signature_error": "",
    }
    assert result["subject"] == "O=zelkio tests,CN=zelkio test leaf"
    assert result["not_after"] == asn1_time_text(leaf.certificate.not_valid_after_utc)


# Signature table: (leaf key, how the signature is made, algorithm name, expected reason or
# None when it verifies). Reasons are regular expressions over the whole text.
SIGNATURE_CASES = [
    ("rsa", "pkcs1", "sha256-rsa-pkcs1", None),
    ("rsa", "pkcs1", "sha256-rsa", None),
    ("rsa", "pss-32", "sha256-rsa-pss", None),
    ("rsa-pss-only", "pss-32", "sha256-rsa-pss", None),
    ("ec", "ecdsa-der", "sha256-ecdsa", None),
    ("rsa", "pss-0", "sha256-rsa-pss", "signature mismatch"),
    ("rsa", "pss-20", "sha256-rsa-pss", "signature mismatch"),
    ("rsa", "pss-64", "sha256-rsa-pss", "signature mismatch"),
    ("rsa-pss-only", "pss-20", "sha256-rsa-pss", "signature mismatch"),
    ("rsa", "pkcs1", "sha256-rsa-pss", "signature mismatch"),
    ("rsa", "pss-32", "sha256-rsa-pkcs1", "signature mismatch"),
    ("ec", "ecdsa-raw", "sha256-ecdsa", r"signature mismatch|OpenSSL EVP_DigestVerifyFinal failed: .+"),
    ("rsa-pss-only", "pss-32", "sha256-rsa-pkcs1", "signature algorithm requires an RSA public key"),
    ("rsa-pss-only", "pss-32", "sha256-rsa", "signature algorithm requires an RSA public key"),
    ("ec", "ecdsa-der", "sha256-rsa", "signature algorithm requires an RSA public key"),
    ("ec", "ecdsa-der", "sha256-rsa-pss", "signature algorithm requires an RSA public key"),
    ("rsa", "pkcs1", "sha256-ecdsa", "signature algorithm requires an EC public key"),
    ("ec", "ecdsa-der", "SHA256-ECDSA", r"unsupported signature algorithm: SHA256-ECDSA"),
    ("rsa", "pkcs1", "sha256-rsa ", r"unsupported signature algorithm: sha256-rsa "),
    ("rsa", "pkcs1", "", r"unsupported signature algorithm: "),
    ("ed25519", "ed25519", "sha256-ecdsa", "OpenSSL EVP_DigestVerifyInit failed: " + OPENSSL_ERROR),
    ("unknown-key", "pkcs1", "sha256-rsa", "leaf certificate has no public key"),
]


@pytest.fixture(scope="module")
def leaves_by_key(intermediate):
    rsa_leaf = new_leaf(intermediate, "rsa")
    return {
        "rsa": rsa_leaf,
        "ec": new_leaf(intermediate, "ec"),
        "ed25519": new_leaf(intermediate, "ed25519"),
        "rsa-pss-only": with_public_key_info(
            rsa_leaf, intermediate, rsa_pss_public_key_info(rsa_leaf.key.public_key())
        ),
        "unknown-key": with_public_key_info(rsa_leaf, intermediate, UNKNOWN_KEY_INFO),
    }


@pytest.mark.parametrize(
    "key, scheme, algorithm, reason",
    SIGNATURE_CASES,
    ids=[f"{key}-{scheme}-{algorithm or 'empty'}" for key, scheme, algorithm, _ in SIGNATURE_CASES],
)
def test_signature_check(leaves_by_key, intermediate, root, key, scheme, algorithm, reason):
    leaf = leaves_by_key[key]
    result = verify(leaf, intermediate, root, algorithm=algorithm, scheme=scheme)
    assert result["certificate_policy_valid"] is True
    assert result["signature_valid"] is (reason is None)
    assert result["trusted"] is (reason is None and result["chain_trusted"])
    if reason is None:
        assert (result["risk"], result["signature_error"]) == ("trusted", "")
    else:
        assert result["risk"] == "signature_invalid"
        assert re.fullmatch(reason, result["signature_error"]), result["signature_error"]


def test_rsa_and_rsa_pkcs1_are_synonyms(leaf, intermediate, root):
    for signature in (sign(leaf.key, DATA, "pkcs1"), sign(leaf.key, DATA + b"!", "pkcs1")):
        assert verify(leaf, intermediate, root, signature=signature, algorithm="sha256-rsa") == verify(
            leaf, intermediate, root, signature=signature, algorithm="sha256-rsa-pkcs1"
        )


@pytest.mark.parametrize("position", [0, len(DATA) // 2, len(DATA) - 1])
def test_changed_data_byte_fails_only_the_signature(leaf, intermediate, root, position):
    signature = sign(leaf.key, DATA, "pkcs1")
    changed = bytearray(DATA)
    changed[position] ^= 0x01
    result = verify(leaf, intermediate, root, data=bytes(changed), signature=signature)
    assert (result["chain_trusted"], result["certificate_policy_valid"]) == (True, True)
    assert (result["signature_valid"], result["signature_error"], result["risk"], result["trusted"]) == (
        False,
        "signature mismatch",
        "signature_invalid",
        False,
    )


KEY_USAGE_MESSAGE = "leaf certificate must include keyUsage=digitalSignature"
CODE_SIGNING_MESSAGE = "leaf certificate must include extendedKeyUsage=codeSigning"

POLICY_CASES = [
    ("no-key-usage", {"key_usage": None}, KEY_USAGE_MESSAGE),
    (
        "key-usage-without-digital-signature",
        {"key_usage": {"key_encipherment", "content_commitment"}},
        KEY_USAGE_MESSAGE,
    ),
    ("neither-extension", {"key_usage": None, "extended_key_usage": None}, KEY_USAGE_MESSAGE),
    ("no-extended-key-usage", {"extended_key_usage": None}, CODE_SIGNING_MESSAGE),
    ("server-auth-only", {"extended_key_usage": [ExtendedKeyUsageOID.SERVER_AUTH]}, CODE_SIGNING_MESSAGE),
    (
        "any-extended-key-usage",
        {"extended_key_usage": [ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE]},
        CODE_SIGNING_MESSAGE,
    ),
    (
        "code-signing-among-others",
        {
            "key_usage": {"digital_signature", "key_encipherment"},
            "extended_key_usage": [ExtendedKeyUsageOID.SERVER_AUTH] + CODE_SIGNING,
        },
        None,
    ),
]


@pytest.mark.parametrize(
    "options, message", [case[1:] for case in POLICY_CASES], ids=[case[0] for case in POLICY_CASES]
)
def test_code_signing_policy(intermediate, root, options, message):
    leaf = new_leaf(intermediate, **options)
    result = verify(leaf, intermediate, root)
    assert (result["chain_trusted"], result["signature_valid"]) == (True, True)
    assert result["certificate_policy_valid"] is (message is None)
    if message is None:
        assert "certificate_policy_error" not in result and result["trusted"] is True
    else:
        assert list(result) == VERDICT_KEYS + ["certificate_policy_error"]
        assert result["certificate_policy_error"] == message
        assert (result["risk"], result["trusted"]) == ("certificate_policy_invalid", False)


def chain_case(root, intermediate, kind):
    """(leaf, intermediates text, roots text) for each kind of chain."""
    if kind == "expired-leaf":
        return new_leaf(intermediate, not_before=NOW - 30 * DAY, not_after=NOW - DAY), intermediate.pem, root.pem
    if kind == "not-yet-valid-leaf":
        return new_leaf(intermediate, not_before=NOW + DAY, not_after=NOW + 30 * DAY), intermediate.pem, root.pem
    if kind == "expired-intermediate":
        stale = new_intermediate(root, not_before=NOW - 30 * DAY, not_after=NOW - DAY)
        return new_leaf(stale), stale.pem, root.pem
    if kind == "missing-intermediate":
        return new_leaf(intermediate), "", root.pem
    if kind == "other-root":
        return new_leaf(intermediate), intermediate.pem, new_root("zelkio other root", index=2).pem
    if kind == "issuer-not-a-ca":
        not_ca = new_leaf(intermediate, kind="ec", common_name="zelkio not a CA")
        return new_leaf(not_ca), not_ca.pem + intermediate.pem, root.pem
    if kind == "leaf-issued-by-root":
        return new_leaf(root), "", root.pem
    raise ValueError(kind)


CHAIN_CASES = [
    ("expired-leaf", "expired", "certificate has expired"),
    ("not-yet-valid-leaf", "not_yet_valid", "certificate is not yet valid"),
    ("expired-intermediate", "expired", "certificate has expired"),
    ("missing-intermediate", "untrusted_issuer", "unable to get local issuer certificate"),
    ("other-root", "untrusted_issuer", "unable to get local issuer certificate"),
    ("issuer-not-a-ca", "untrusted_issuer", "invalid CA certificate"),
    ("leaf-issued-by-root", "trusted", ""),
]


@pytest.mark.parametrize("kind, risk, chain_error", [case for case in CHAIN_CASES], ids=[c[0] for c in CHAIN_CASES])
def test_chain_verdicts(root, intermediate, kind, risk, chain_error):
    leaf, intermediates_pem, roots_pem = chain_case(root, intermediate, kind)
    result = cpp.verify_x509_signature(
        leaf.pem, intermediates_pem, roots_pem, DATA, sign(leaf.key, DATA, "pkcs1"), "sha256-rsa"
    )
    assert (result["risk"], result["chain_error"]) == (risk, chain_error)
    assert result["chain_trusted"] is result["trusted"] is (chain_error == "")
    assert (result["certificate_policy_valid"], result["signature_valid"]) == (True, True)


# Risk priority: each failing check overrides the label of the ones before it.
@pytest.mark.parametrize(
    "expired, policy_fails, signature_fails, risk",
    [
        (True, False, False, "expired"),
        (True, True, False, "certificate_policy_invalid"),
        (True, True, True, "signature_invalid"),
        (True, False, True, "signature_invalid"),
        (False, True, True, "signature_invalid"),
        (False, True, False, "certificate_policy_invalid"),
    ],
)
def test_risk_priority(root, intermediate, expired, policy_fails, signature_fails, risk):
    options = {"not_before": NOW - 30 * DAY, "not_after": NOW - DAY} if expired else {}
    if policy_fails:
        options["extended_key_usage"] = None
    leaf = new_leaf(intermediate, **options)
    result = verify(
        leaf, intermediate, root, data=DATA + b"x" if signature_fails else DATA, signature=sign(leaf.key, DATA, "pkcs1")
    )
    assert (result["risk"], result["trusted"]) == (risk, False)
    assert (result["chain_trusted"], result["certificate_policy_valid"], result["signature_valid"]) == (
        not expired,
        not policy_fails,
        not signature_fails,
    )
    assert result["chain_error"] == ("certificate has expired" if expired else "")


def test_pem_texts_with_extra_certificates_and_text(leaf, intermediate, root):
    other = new_leaf(intermediate, kind="ec", common_name="zelkio second leaf")
    other_root = new_root("zelkio other root", index=2)
    signature = sign(leaf.key, DATA, "pkcs1")
    plain = cpp.verify_x509_signature(leaf.pem, intermediate.pem, root.pem, DATA, signature, "sha256-rsa")
    variants = {
        "leaf text holds two certificates": (leaf.pem + other.pem, intermediate.pem, root.pem),
        "comments around the blocks": (
            "subject: leaf\n" + leaf.pem + "trailer\n",
            "# chain\n" + intermediate.pem + "\nend\n",
            "roots:\n" + root.pem,
        ),
        "duplicate root": (leaf.pem, intermediate.pem, root.pem + root.pem),
        "unrelated root first": (leaf.pem, intermediate.pem, other_root.pem + root.pem + root.pem),
        "unneeded intermediate": (leaf.pem, other.pem + intermediate.pem, root.pem),
    }
    for what, texts in variants.items():
        assert cpp.verify_x509_signature(*texts, DATA, signature, "sha256-rsa") == plain, what
    assert plain["trusted"] is True


def corrupt_block(pem):
    lines = pem.splitlines(keepends=True)
    lines[1] = "!!" + lines[1][2:]
    return "".join(lines)


def test_certificates_after_an_unparsable_block_are_ignored(leaf, intermediate, root):
    other_root = new_root("zelkio other root", index=2)
    signature = sign(leaf.key, DATA, "pkcs1")
    kept = cpp.verify_x509_signature(
        leaf.pem, intermediate.pem, root.pem + corrupt_block(other_root.pem), DATA, signature, "sha256-rsa"
    )
    assert kept["trusted"] is True
    cut = cpp.verify_x509_signature(
        leaf.pem,
        intermediate.pem,
        other_root.pem + corrupt_block(other_root.pem) + root.pem,
        DATA,
        signature,
        "sha256-rsa",
    )
    assert (cut["chain_trusted"], cut["chain_error"]) == (False, "unable to get local issuer certificate")


def encrypted_block(pem):
    return pem.replace(
        "-----BEGIN CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n"
        "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n",
    )


PARSE_ERROR_CASES = [
    ("empty-leaf", ("", "ok", "ok"), "leaf", "PEM routines::no start line"),
    ("text-leaf", ("not a certificate", "ok", "ok"), "leaf", "PEM routines::no start line"),
    (
        "private-key-block-leaf",
        ("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "ok", "ok"),
        "leaf",
        "PEM routines::no start line",
    ),
    ("bad-base64-leaf", ("corrupt", "ok", "ok"), "leaf", "PEM routines::bad base64 decode"),
    ("encrypted-leaf", ("encrypted", "ok", "ok"), "leaf", "PEM routines::bad password read"),
    ("text-intermediates", ("ok", "\n", "ok"), "intermediate chain", "PEM routines::no start line"),
    ("bad-base64-intermediates", ("ok", "corrupt", "ok"), "intermediate chain", "PEM routines::bad base64 decode"),
    ("whitespace-roots", ("ok", "ok", " "), "trusted roots", "PEM routines::no start line"),
    ("bad-base64-roots", ("ok", "", "corrupt"), "trusted roots", "PEM routines::bad base64 decode"),
    ("encrypted-roots", ("ok", "ok", "encrypted"), "trusted roots", "PEM routines::bad password read"),
]


@pytest.mark.parametrize(
    "texts, label, library_text", [case[1:] for case in PARSE_ERROR_CASES], ids=[case[0] for case in PARSE_ERROR_CASES]
)
def test_unparsable_pem_raises(leaf, intermediate, root, texts, label, library_text):
    real = {0: leaf.pem, 1: intermediate.pem, 2: root.pem}
    arguments = [
        real[i]
        if text == "ok"
        else corrupt_block(real[i])
        if text == "corrupt"
        else encrypted_block(real[i])
        if text == "encrypted"
        else text
        for i, text in enumerate(texts)
    ]
    with pytest.raises(RuntimeError) as raised:
        cpp.verify_x509_signature(*arguments, DATA, sign(leaf.key, DATA, "pkcs1"), "sha256-rsa")
    assert re.fullmatch(
        f"failed to parse {label} certificate PEM: error:[0-9A-F]{{8}}:{library_text}", str(raised.value)
    ), str(raised.value)


def test_encrypted_pem_never_asks_for_a_pass_phrase(leaf):
    """With a terminal attached, the library's default would prompt on it and wait forever."""
    code = (
        "from zelkio import cpp\n"
        f"try: cpp.verify_x509_signature({encrypted_block(leaf.pem)!r}, '', '', b'', b'', '')\n"
        "except RuntimeError as error: print('raised:', error)\n"
    )
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ["PYTHONPATH"] = str(Path(cpp.__file__).parent.parent)
        os.execv(sys.executable, [sys.executable, "-c", code])
    output = b""
    try:
        while select.select([terminal], [], [], 30)[0]:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            output += chunk
    finally:
        os.close(terminal)  # hangs up a child still waiting at a prompt
        os.waitpid(pid, 0)
    text = output.decode(errors="replace")
    assert "pass phrase" not in text
    assert "raised: failed to parse leaf certificate PEM: " in text and "bad password read" in text, text


NAME_CASES = [
    (
        "escaped-specials",
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'a,b+c"d\\e<f>g;h')]),
        r"CN=a\,b\+c\"d\\e\<f\>g\;h",
    ),
    ("non-ascii", x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Zürich")]), r"CN=Z\C3\BCrich"),
    (
        "several-attributes",
        x509.Name(
            [
                x509.NameAttribute(NameOID.COUNTRY_NAME, "DE"),
                x509.NameAttribute(NameOID.ORGANIZATION_NAME, "zelkio"),
                x509.NameAttribute(NameOID.COMMON_NAME, "signer"),
            ]
        ),
        "CN=signer,O=zelkio,C=DE",
    ),
    ("empty", x509.Name([]), ""),
]


@pytest.mark.parametrize("subject, text", [case[1:] for case in NAME_CASES], ids=[case[0] for case in NAME_CASES])
def test_subject_text_is_escaped_rfc2253(intermediate, root, subject, text):
    leaf = new_leaf(intermediate, common_name=subject)
    result = verify(leaf, intermediate, root)
    assert result["subject"] == text
    assert result["issuer"] == "O=zelkio tests,CN=zelkio test intermediate"


def test_times_print_with_padded_day(intermediate, root):
    from datetime import datetime

    start = datetime(2025, 3, 4, 5, 6, 7, tzinfo=UTC)
    end = datetime(2051, 12, 31, 23, 59, 59, tzinfo=UTC)  # GeneralizedTime from 2050 on
    leaf = new_leaf(intermediate, not_before=start, not_after=end)
    result = verify(leaf, intermediate, root)
    assert (result["not_before"], result["not_after"]) == ("Mar  4 05:06:07 2025 GMT", "Dec 31 23:59:59 2051 GMT")


def test_library_errors_of_one_call_never_reach_the_next(leaves_by_key, intermediate, root):
    ed25519 = leaves_by_key["ed25519"]

    def init_failure():
        return verify(ed25519, intermediate, root, signature=b"", algorithm="sha256-ecdsa")["signature_error"]

    def parse_failure():
        with pytest.raises(RuntimeError) as raised:
            cpp.verify_x509_signature("", "", "", b"", b"", "")
        return str(raised.value)

    def no_public_key():  # the failed key decoding queues library errors that no message takes off
        verify(leaves_by_key["unknown-key"], intermediate, root, signature=b"", algorithm="sha256-rsa")

    def encrypted_root():
        with pytest.raises(RuntimeError):
            cpp.verify_x509_signature(ed25519.pem, "", encrypted_block(root.pem), b"", b"", "")

    expected = {init_failure: init_failure(), parse_failure: parse_failure()}
    for polluter in (no_public_key, encrypted_root, parse_failure, init_failure):
        for check, text in expected.items():
            polluter()
            assert check() == text, polluter.__name__

    # Within one call: the chain check fails to decode the intermediate's key and queues errors
    # that must not become the text of the signature check's failure.
    undecodable = with_public_key_info(intermediate, root, UNKNOWN_KEY_INFO)
    result = cpp.verify_x509_signature(ed25519.pem, undecodable.pem, root.pem, DATA, b"", "sha256-ecdsa")
    assert result["chain_trusted"] is False
    assert result["signature_error"] == expected[init_failure]


@pytest.mark.parametrize("what", ["data", "signature", "leaf", "intermediates", "roots"])
def test_large_inputs(leaf, intermediate, root, what):
    big = 16 * 1024 * 1024
    if what == "data":
        data = bytes(range(256)) * (big // 256)
        assert verify(leaf, intermediate, root, data=data)["trusted"] is True
    elif what == "signature":
        result = verify(leaf, intermediate, root, signature=b"\x01" * big)
        assert (result["signature_valid"], result["chain_trusted"]) == (False, True)
        assert result["signature_error"]
    else:
        filler = "A" * big + "\n"
        texts = {"leaf": leaf.pem, "intermediates": intermediate.pem, "roots": root.pem}
        texts[what] = filler + texts[what]  # base64-looking text before the block is skipped
        result = cpp.verify_x509_signature(
            texts["leaf"], texts["intermediates"], texts["roots"], DATA, sign(leaf.key, DATA, "pkcs1"), "sha256-rsa"
        )
        assert result["trusted"] is True


@pytest.mark.parametrize(
    "arguments",
    [
        ("leaf", "", "", "data as str", b"", "sha256-rsa"),
        ("leaf", "", "", b"", bytearray(b"sig"), "sha256-rsa"),
        ("leaf", "", "", b"", b"", None),
        ("leaf", "", "", b"", b""),
    ],
)
def test_arguments_of_the_wrong_type_raise_type_error(arguments):
    with pytest.raises(TypeError):
        cpp.verify_x509_signature(*arguments)


WEAK_KEY_CASES = [
    # (weak key of, key kind, signing scheme, chain error, signature error)
    ("leaf", "rsa-1024", "pkcs1", "EE certificate key too weak", "1024-bit key of 80-bit security"),
    ("leaf", "ec-p192", "ecdsa-der", "EE certificate key too weak", "192-bit key of 80-bit security"),
    ("intermediate", "rsa-1024", "pkcs1", "CA certificate key too weak", ""),
]


@pytest.mark.parametrize("holder, kind, scheme, chain_error, signature_error", WEAK_KEY_CASES)
def test_keys_below_112_bit_security_are_not_trusted(root, holder, kind, scheme, chain_error, signature_error):
    intermediate = new_intermediate(root, kind=kind if holder == "intermediate" else "ec", index=5)
    leaf = new_leaf(intermediate, kind if holder == "leaf" else "rsa")
    algorithm = "sha256-ecdsa" if scheme.startswith("ecdsa") else "sha256-rsa-pkcs1"
    result = verify(leaf, intermediate, root, algorithm=algorithm, scheme=scheme)
    assert (result["trusted"], result["chain_trusted"], result["chain_error"]) == (False, False, chain_error)
    assert result["signature_valid"] is not signature_error
    assert signature_error in result["signature_error"]
