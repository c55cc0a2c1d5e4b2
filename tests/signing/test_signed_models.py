"""Signed ZELK files: sign, verify_signature, the header digest, and the command line over them."""

import base64
import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pytest
import signing_pki as pki
from cryptography.hazmat.primitives import serialization

from writer_support import append_header_digest, base_container
from zelkio import FormatError, _native, cli, cpp, sign, signing, verify_signature, zelk
from zelkio._format import HEADER_DIGEST_KEY

# A file's verdict adds what its signature leaves uncovered.
VERDICT_KEYS = [*pki.VERDICT_KEYS, "uncovered_amendment", "amended_keys"]


def key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode()


class Signer:
    """A root, an intermediate and a code-signing leaf, with the PEM texts `sign` takes."""

    def __init__(self, root_index=0, kind="rsa", root_name="zelkio test root", **leaf_options):
        self.root = pki.new_root(root_name, index=root_index)
        self.intermediate = pki.new_intermediate(self.root, index=root_index + 1)
        self.leaf = pki.new_leaf(self.intermediate, kind, **leaf_options)
        self.key = key_pem(self.leaf.key)

    def sign(self, path, **options):
        return sign(path, self.key, self.leaf.pem, self.intermediate.pem, **options)


@pytest.fixture(scope="module")
def signer():
    return Signer()


def tensors():
    rng = np.random.default_rng(11)
    return {
        "wq": rng.standard_normal((8, 16)).astype(np.float32),
        "wk": rng.standard_normal((8, 16)).astype(np.float32),  # same shape and dtype as wq
        "zeros": np.zeros((64, 64), np.float16),  # stored as a zstd frame
        "ids": np.arange(300, dtype=np.int64),
    }


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "model.zelk"
    zelk.save(path, tensors(), {"arch": "tiny"}, checksum="sha256")
    return str(path)


@pytest.fixture
def signed(model, signer):
    signer.sign(model)
    return model


def verify(path, signer, signature="sig"):
    """verify_signature of `path` against `signer`'s root; "sig" for `path`.sig."""
    return verify_signature(path, path + ".sig" if signature == "sig" else signature, signer.root.pem)


def parse(path):
    with open(path, "rb") as file:
        return zelk.parse(file.fileno(), str(path))


def flip_byte(path, offset, mask=0x01):
    data = bytearray(Path(path).read_bytes())
    data[offset] ^= mask
    Path(path).write_bytes(data)


def header_digest(path, info):
    """The SHA-256 of the file's bytes before its data section, as hex."""
    return hashlib.sha256(Path(path).read_bytes()[: info["header_length"]]).hexdigest()


def rerecord_header_digest(path):
    """What a forger does after editing the header: records the digest of the edited bytes."""
    with open(path, "rb") as file:
        digest = header_digest(path, zelk.parse(file.fileno(), path))
    cpp.append_footer_overlay_file(path, {HEADER_DIGEST_KEY: digest}, 9)


@pytest.mark.parametrize(
    "kind, algorithm",
    [("rsa", None), ("rsa", "sha256-rsa-pkcs1"), ("ec", None)],
    ids=["rsa-pss", "rsa-pkcs1", "ecdsa"],
)
@pytest.mark.parametrize("embed", [False, True], ids=["detached", "embedded"])
def test_signed_model_verifies(model, kind, algorithm, embed):
    signer = Signer(kind=kind)
    written = signer.sign(model, algorithm=algorithm, embed=embed)
    assert written == (model if embed else model + ".sig")
    verdict = verify(model, signer, None if embed else "sig")
    assert list(verdict) == VERDICT_KEYS
    assert (verdict["trusted"], verdict["risk"], verdict["signature_error"], verdict["uncovered_amendment"]) == (
        True,
        "trusted",
        "",
        None,
    )
    metadata, loaded = zelk.load(model)  # the embedded signature is no user metadata
    assert metadata == {"arch": "tiny"}
    assert all(np.array_equal(loaded[name], value) for name, value in tensors().items())


def test_statement_names_digest_sizes_metadata_and_payload_kinds(signed, signer):
    document = json.loads(Path(signed + ".sig").read_text())
    statement = json.loads(document["statement"])
    info = parse(signed)
    digest = header_digest(signed, info)
    assert document["statement"] == json.dumps(statement, sort_keys=True, separators=(",", ":"))
    assert set(statement.pop("metadata_keys")) == {"arch", HEADER_DIGEST_KEY}
    assert {key: value for key, value in statement.items() if key != "metadata_sha256"} == {
        "format": "zelkio-statement-1",
        "base_size": info["payload_end"],
        "data_start": info["header_length"],
        "header_sha256": digest,
        "generation": 1,
        "payloads": [["wq", "sha256"], ["wk", "sha256"], ["zeros", "sha256"], ["ids", "sha256"]],
    }
    assert document["algorithm"] == "sha256-rsa-pss" and document["certificate"] == signer.leaf.pem


def swap_names(path):
    data = Path(path).read_bytes()
    start = parse(path)["header_length"]
    header = data[:start]
    assert header.count(b"wq") == header.count(b"wk") == 1
    header = header.replace(b"wq", b"w\0").replace(b"wk", b"wq").replace(b"w\0", b"wk")
    Path(path).write_bytes(header + data[start:])


def swap_names_and_rerecord(path):
    swap_names(path)
    rerecord_header_digest(path)


def flip_payload(path):
    info = parse(path)
    record = info["tensor_records"][1]
    flip_byte(path, info["header_length"] + record.payload_offset + 5)


def flip_overlay(path):
    flip_byte(path, parse(path)["footer_overlay"]["overlay_offset"] + 20)


def truncate(path):
    os.truncate(path, os.path.getsize(path) - 1)


def extend(path):
    with open(path, "ab") as file:
        file.write(b"\0" * 100)


def cut_to_base(path):
    os.truncate(path, parse(path)["payload_end"])


def resign_with(signer_options):
    """Edits the file, then signs it again with a key of the forger's own root."""

    def tamper(path):
        swap_names_and_rerecord(path)
        Signer(root_index=5, root_name="forger root", **signer_options).sign(path)

    return tamper


# (what is done to the signed file, expected risk, expected reason as a substring)
TAMPERING = [
    ("swapped-names", swap_names, "signature_invalid", "ZELK header digest mismatch"),
    ("swapped-names-rerecorded", swap_names_and_rerecord, "signature_invalid", "(header digest)"),
    ("flipped-payload", flip_payload, "signature_invalid", "tensor wk: stored bytes differ from their SHA-256"),
    ("flipped-overlay", flip_overlay, "signature_invalid", "is damaged: its block does not match its trailer's"),
    ("truncated", truncate, "signature_invalid", "the file does not match the signed statement"),
    ("extended", extend, "signature_invalid", "100 bytes after the newest complete amendment are a torn"),
    ("amendment-removed", cut_to_base, "signature_invalid", "the metadata differs from the signed metadata"),
    ("resigned-untrusted", resign_with({}), "untrusted_issuer", "unable to get local issuer certificate"),
]


@pytest.mark.parametrize("tamper, risk, reason", [case[1:] for case in TAMPERING], ids=[c[0] for c in TAMPERING])
def test_tampered_model_is_not_trusted(signed, signer, tamper, risk, reason):
    tamper(signed)
    verdict = verify(signed, signer)
    assert (verdict["trusted"], verdict["risk"]) == (False, risk)
    assert reason in (verdict["signature_error"] or verdict["chain_error"])
    status = cli.main(["verify", signed, "--signature", signed + ".sig", "--roots", root_file(signed, signer)])
    assert status == 1


def root_file(path, signer):
    roots = Path(path).with_name("roots.pem")
    roots.write_text(signer.root.pem)
    return str(roots)


def test_signature_of_another_file_does_not_verify(tmp_path, signed, signer):
    other = tmp_path / "other.zelk"
    zelk.save(other, {"wq": np.ones((8, 16), np.float32)}, checksum="sha256")
    verdict = verify(str(other), signer, signed + ".sig")
    assert (verdict["trusted"], verdict["risk"]) == (False, "signature_invalid")
    assert "statement" in verdict["signature_error"]


def forged_statement(path, signer, **changes):
    """A signature document whose statement, signed with the trusted key, differs by `changes`."""
    document = json.loads(Path(path + ".sig").read_text())
    statement = json.loads(document["statement"]) | changes
    text = signing.canonical_json(statement)
    signature, _ = _native.sign_detached(signer.key, signer.leaf.pem, text.encode(), "sha256-rsa-pss")
    return json.dumps(document | {"statement": text, "signature": base64.b64encode(signature).decode()}).encode()


@pytest.mark.parametrize(
    "changes, reason",
    [
        ({"base_size": 12345}, "base size is"),
        ({"data_start": 64}, "data start is"),
        ({"header_sha256": "00" * 32}, "(header digest)"),
        ({"payloads": [["wq", "sha256"]]}, "payload list or digest kinds differ"),
        ({"format": "zelkio-statement-0"}, "statement format"),
        ({"base_size": "many"}, "the file does not match the signed statement"),
    ],
    ids=["base-size", "data-start", "header-digest", "payloads", "format", "not-a-number"],
)
def test_signed_statement_that_names_something_else_fails(signed, signer, changes, reason):
    verdict = verify(signed, signer, forged_statement(signed, signer, **changes))
    assert (verdict["trusted"], verdict["chain_trusted"], verdict["risk"]) == (False, True, "signature_invalid")
    assert reason in verdict["signature_error"]


def test_every_flip_in_the_header_region_is_detected(tmp_path, signer):
    path = str(tmp_path / "small.zelk")
    zelk.save(
        path,
        {"a": np.arange(4, dtype=np.int32), "b": ("BF16", np.ones((2, 3), np.uint16))},
        {"k": "v"},
        checksum="sha256",
        compress=False,
    )
    signer.sign(path)
    pristine = Path(path).read_bytes()
    start = parse(path)["header_length"]
    missed = []
    for offset in range(start):
        flip_byte(path, offset, 0x10)
        verdict = verify(path, signer)
        try:
            zelk.load(path)
            loaded = True
        except (FormatError, RuntimeError, UnicodeDecodeError):
            loaded = False
        if verdict["trusted"] or loaded:
            missed.append((offset, verdict["trusted"], loaded))
        Path(path).write_bytes(pristine)
    assert missed == []


@pytest.mark.parametrize("embed", [False, True], ids=["detached", "embedded"])
def test_metadata_changed_after_signing_is_not_trusted_unless_allowed(model, signer, embed):
    signer.sign(model, embed=embed)
    signature = None if embed else "sig"
    generation = zelk.amend(model, {"config.json": '{"arch": "evil"}', "note": "late"})
    verdict = verify(model, signer, signature)
    assert (verdict["trusted"], verdict["signature_valid"], verdict["risk"]) == (
        False,
        True,
        "metadata_changed_after_signing",
    )
    assert (verdict["uncovered_amendment"], verdict["amended_keys"]) == (generation, ["config.json", "note"])
    assert "config.json, note" in verdict["signature_error"]
    allowed = verify_signature(model, model + ".sig" if signature else None, signer.root.pem, allow_amendments=True)
    assert (allowed["trusted"], allowed["risk"], allowed["amended_keys"]) == (True, "trusted", ["config.json", "note"])
    # A value set back to the signed one is covered again; a key dropped by a later amendment is named.
    zelk.amend(model, {"arch": "other"}, replace=True)
    verdict = verify(model, signer, signature)
    assert (verdict["trusted"], verdict["amended_keys"]) == (False, ["arch"])
    zelk.amend(model, {"arch": "tiny"}, replace=True)
    assert verify(model, signer, signature)["trusted"]


def test_metadata_amended_before_signing_is_covered(model, signer):
    zelk.amend(model, {"note": "release"})
    signer.sign(model)
    assert verify(model, signer)["uncovered_amendment"] is None


@pytest.mark.parametrize(
    "leaf_options, risk",
    [
        ({"not_before": pki.NOW - 10 * pki.DAY, "not_after": pki.NOW - pki.DAY}, "expired"),
        ({"extended_key_usage": None}, "certificate_policy_invalid"),
    ],
    ids=["expired", "wrong-usage"],
)
def test_unfit_signer_certificate_is_not_trusted(model, leaf_options, risk):
    signer = Signer(**leaf_options)
    signer.sign(model)
    verdict = verify(model, signer)
    assert (verdict["trusted"], verdict["signature_valid"], verdict["risk"]) == (False, True, risk)


def test_rehash_ends_the_file_as_save_does_with_the_amendment_carried(tmp_path, signer):
    path, expected = tmp_path / "crc.zelk", tmp_path / "expected.zelk"
    zelk.save(path, tensors(), {"arch": "tiny"}, checksum="crc32")
    zelk.amend(path, {"note": "kept", "arch": "small"})
    signer.sign(str(path), rehash=True)
    base_container(path, expected)
    append_header_digest(expected, {"arch": "small", "note": "kept"})  # in the order of the metadata
    assert path.read_bytes() == expected.read_bytes()


def test_sign_refuses_payloads_without_sha256_unless_rehashed(tmp_path, signer):
    path = str(tmp_path / "crc.zelk")
    zelk.save(path, tensors(), {"arch": "tiny"}, checksum="crc32")
    zelk.amend(path, {"note": "kept"})
    before = Path(path).read_bytes()
    with pytest.raises(ValueError, match=r"tensor wq has checksum crc32, not SHA-256.*\(4 payloads like it\)"):
        signer.sign(path)
    assert Path(path).read_bytes() == before and not os.path.exists(path + ".sig")
    signer.sign(path, rehash=True)
    assert verify(path, signer)["trusted"]
    metadata, loaded = zelk.load(path)
    assert metadata == {"arch": "tiny", "note": "kept"}
    assert all(np.array_equal(loaded[name], value) for name, value in tensors().items())
    assert {record.checksum_type for record in parse(path)["tensor_records"]} == {2}


@pytest.mark.parametrize(
    "key, algorithm, message",
    [
        ("other", None, "private key does not belong to the signer certificate"),
        ("own", "sha256-ecdsa", "signature algorithm sha256-ecdsa requires an EC private key"),
        ("own", "sha256-RSA", "unsupported signature algorithm: sha256-RSA"),
        ("garbage", None, "failed to parse private key PEM"),
    ],
)
def test_sign_refuses_unusable_keys(model, signer, key, algorithm, message):
    key_text = {"other": key_pem(pki.private_key("rsa", 7)), "own": signer.key, "garbage": "-----BEGIN x"}[key]
    with pytest.raises(RuntimeError, match=message):
        sign(model, key_text, signer.leaf.pem, algorithm=algorithm)
    assert not os.path.exists(model + ".sig")


@pytest.mark.parametrize(
    "command, at_fault, message",
    [
        ("sign", "key", "failed to parse private key PEM"),
        ("sign", "certificate", "failed to parse leaf certificate PEM"),
        ("sign", "intermediates", "failed to parse intermediate chain certificate PEM"),
        ("verify", "intermediates", "failed to parse intermediate chain certificate PEM"),
        ("verify", "roots", "failed to parse trusted roots certificate PEM"),
    ],
)
def test_a_pem_file_without_what_it_should_hold_is_named(tmp_path, signed, signer, command, at_fault, message):
    # A certificate file holding a key instead; before, the error named no file, and sign wrote a
    # signature whose chain no verification could read.
    files = {name: tmp_path / f"{name}.pem" for name in ("key", "certificate", "intermediates", "roots")}
    texts = (signer.key, signer.leaf.pem, signer.intermediate.pem, signer.root.pem)
    for (name, file), text in zip(files.items(), texts):
        file.write_text(signer.leaf.pem if name == at_fault == "key" else signer.key if name == at_fault else text)
    os.remove(signed + ".sig")
    with pytest.raises(RuntimeError, match=f"^{files[at_fault]}: {message}"):
        if command == "sign":
            sign(signed, files["key"], files["certificate"], files["intermediates"])
        else:
            signer.sign(signed)
            verify_signature(signed, signed + ".sig", files["roots"], files["intermediates"])
    assert os.path.exists(signed + ".sig") == (command == "verify")


def test_header_digest_is_recorded_checked_and_carried(model):
    info = parse(model)
    assert info["metadata"][HEADER_DIGEST_KEY] == header_digest(model, info)
    zelk.amend(model, {"note": "x"}, replace=True)
    assert HEADER_DIGEST_KEY in parse(model)["metadata"]
    flip_byte(model, Path(model).read_bytes().index(b"tiny"))  # a value of the saved metadata
    with pytest.raises(FormatError, match=r"model\.zelk: ZELK header digest mismatch"):
        zelk.load(model)


def test_damaged_signature_file_is_refused(signed, signer):
    sig = Path(signed + ".sig")
    for text in (
        b"",
        b"{}",
        b'{"format": "zelkio-signature-1"}',
        sig.read_bytes().replace(b'"signature": "', b'"signature": "!'),
    ):
        with pytest.raises(ValueError, match="not a zelkio signature"):
            verify(signed, signer, text)
    with pytest.raises(FormatError, match="no embedded signature"):
        verify(signed, signer, None)


def test_command_line_names_the_file_once_when_it_cannot_sign(tmp_path, capsys, signer):
    path = str(tmp_path / "crc.zelk")
    zelk.save(path, tensors(), checksum="crc32")
    (tmp_path / "key.pem").write_text(signer.key)
    (tmp_path / "leaf.pem").write_text(signer.leaf.pem)
    command = ["sign", path, "--key", str(tmp_path / "key.pem"), "--cert", str(tmp_path / "leaf.pem")]
    assert cli.main(command) == 1
    assert capsys.readouterr().err.startswith(f"zelkio: {path}: tensor wq has checksum crc32, not SHA-256")


def test_command_line_signs_and_verifies(tmp_path, capsys, model, signer):
    files = {name: tmp_path / f"{name}.pem" for name in ("key", "leaf", "chain", "roots")}
    for name, text in zip(files, (signer.key, signer.leaf.pem, signer.intermediate.pem, signer.root.pem)):
        files[name].write_text(text)
    pem = {name: str(path) for name, path in files.items()}
    assert cli.main(["sign", model, "--key", pem["key"], "--cert", pem["leaf"], "--chain", pem["chain"]]) == 0
    assert capsys.readouterr().out == f"{model}: signed; signature written to {model}.sig\n"
    assert cli.main(["verify", model, "--signature", model + ".sig", "--roots", pem["roots"]]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"{model}: signature trusted, signed by O=zelkio tests,CN=zelkio test leaf")
    zelk.amend(model, {"config.json": '{"arch": "evil"}'})
    assert cli.main(["verify", model, "--signature", model + ".sig", "--roots", pem["roots"]]) == 1
    assert capsys.readouterr().err == (
        f"zelkio: {model}: signature not trusted (metadata_changed_after_signing): amendment generation 2 "
        "changed metadata after signing: config.json\n"
    )
    command = ["verify", model, "--signature", model + ".sig", "--roots", pem["roots"], "--allow-amendments"]
    assert cli.main(command) == 0
    assert capsys.readouterr().out.splitlines()[1] == (
        f"{model}: amendment generation 2 was made after signing; the metadata it changed is not covered by the "
        "signature: config.json"
    )
    flip_payload(model)
    assert cli.main(["verify", model, "--signature", model + ".sig", "--roots", pem["roots"]]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (
        f"zelkio: {model}: signature not trusted (signature_invalid): the file does not match the signed "
        f"statement: {model}: tensor wk: stored bytes differ from their SHA-256\n"
    )


@pytest.mark.parametrize(
    "given, instead",
    [
        (given, instead)
        for given in ("FILE", "--key", "--cert", "--chain", "SIG", "--roots", "--intermediates")
        for instead in ("fifo", "device", "binary")
        if (given, instead) != ("FILE", "binary")  # a model is binary
    ],
)
def test_command_line_refuses_a_model_keys_certificates_and_signature_that_are_not_regular_files(
    tmp_path, capsys, signed, signer, given, instead
):
    pem = {name: tmp_path / f"{name}.pem" for name in ("key", "leaf", "roots")}
    for name, text in zip(pem, (signer.key, signer.leaf.pem, signer.root.pem)):
        pem[name].write_text(text)
    bad = {"fifo": tmp_path / "fifo", "device": "/dev/zero", "binary": signed}[instead]
    if instead == "fifo":
        os.mkfifo(bad)  # opening it for reading would wait for a writer
    if given in ("--key", "--cert", "--chain"):
        options = {"sign": signed, "--key": pem["key"], "--cert": pem["leaf"], "--chain": None}
    else:
        options = {"verify": signed, "--signature": signed + ".sig", "--roots": pem["roots"], "--intermediates": None}
    options[{"FILE": next(iter(options)), "SIG": "--signature"}.get(given, given)] = bad
    command = [str(item) for option, path in options.items() if path is not None for item in (option, path)]
    before = {path.name: path.read_bytes() for path in Path(signed).parent.iterdir() if path.is_file()}
    assert cli.main(command) == 1
    expected = {"binary": f"{bad}: not PEM text (byte "}.get(instead, f"{bad}: not a regular file")
    if given == "SIG" and instead == "binary":
        expected = f"{bad}: not a zelkio signature"
    assert expected in capsys.readouterr().err
    assert {path.name: path.read_bytes() for path in Path(signed).parent.iterdir() if path.is_file()} == before


def test_file_range_signature_is_read_from_the_descriptor(tmp_path, signer):
    path = tmp_path / "artifact.bin"
    data = bytes(range(256)) * 9000  # more than one read block
    path.write_bytes(b"head" + data + b"tail")
    signature, algorithm = _native.sign_detached(signer.key, signer.leaf.pem, data)
    with open(path, "rb") as file:
        fd = file.fileno()
        args = (signer.leaf.pem, signer.intermediate.pem, signer.root.pem, fd, str(path))
        assert _native.verify_x509_signature_fd(*args, 4, len(data), signature, algorithm) == cpp.verify_x509_signature(
            signer.leaf.pem, signer.intermediate.pem, signer.root.pem, data, signature, algorithm
        )
        shifted = _native.verify_x509_signature_fd(*args, 5, len(data), signature, algorithm)
        assert (shifted["trusted"], shifted["signature_error"]) == (False, "signature mismatch")
        with pytest.raises(RuntimeError, match="artifact.bin: failed to read signed file range"):
            _native.verify_x509_signature_fd(*args, 4, len(data) + 100, signature, algorithm)


@pytest.mark.parametrize("kind", ["rsa-1024", "ec-p192"])
def test_model_signed_with_a_weak_key_is_not_trusted(model, kind):
    signer = Signer(kind=kind)
    signer.sign(model, algorithm="sha256-rsa-pss" if kind.startswith("rsa") else None)
    verdict = verify(model, signer)
    assert (verdict["trusted"], verdict["chain_trusted"], verdict["signature_valid"]) == (False, False, False)
    assert verdict["risk"] == "signature_invalid"


def test_signature_and_rehash_replace_the_file_a_symlink_names(tmp_path, signer):
    real = tmp_path / "real.zelk"
    zelk.save(real, tensors(), {"arch": "tiny"}, checksum="crc32")
    model = tmp_path / "model.zelk"
    model.symlink_to(real.name)
    signature = tmp_path / "model.sig"
    signature.symlink_to("real.sig")
    signer.sign(str(model), rehash=True, output=str(signature))
    assert model.is_symlink() and signature.is_symlink() and (tmp_path / "real.sig").exists()
    assert verify(str(real), signer, str(tmp_path / "real.sig"))["trusted"]
    fifo = tmp_path / "fifo.sig"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match=f"^{fifo}: not a regular file$"):
        signer.sign(str(model), output=str(fifo))
    assert sorted(os.listdir(tmp_path)) == ["fifo.sig", "model.sig", "model.zelk", "real.sig", "real.zelk"]


def test_a_statement_without_key_digests_names_the_keys_the_amendment_sets(signed, signer):
    document = json.loads(Path(signed + ".sig").read_text())
    statement = {key: value for key, value in json.loads(document["statement"]).items() if key != "metadata_keys"}
    text = signing.canonical_json(statement)  # as signers wrote statements before the digests per key
    signature, _ = _native.sign_detached(signer.key, signer.leaf.pem, text.encode(), "sha256-rsa-pss")
    older = json.dumps(document | {"statement": text, "signature": base64.b64encode(signature).decode()}).encode()
    assert verify(signed, signer, older)["trusted"]
    zelk.amend(signed, {"config.json": "{}"})
    verdict = verify(signed, signer, older)
    assert (verdict["trusted"], verdict["risk"], verdict["amended_keys"]) == (
        False,
        "metadata_changed_after_signing",
        ["config.json"],
    )
