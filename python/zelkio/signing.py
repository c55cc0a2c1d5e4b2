"""Signed ZELK files: `sign` and `verify_signature`.

`sign` signs a statement about a file: the header digest, the base size and data start, the
metadata in effect (amendment included, with a digest per key) and the digest kind of every
payload. `verify_signature` checks that signature with `verify_x509_signature`'s chain, policy and
algorithm rules, then checks the file against the statement and every payload against its SHA-256,
one pass over the file. Metadata changed after signing (by a later amendment) is not trusted
unless the caller allows amendments; either way the verdict names the keys that changed.
"""

import base64
import binascii
import hashlib
import itertools
import json
import os
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from . import _durable, _native, cpp
from ._format import (
    ALIGNMENT_KEY,
    CRC32,
    DEFAULT_ALIGNMENT,
    SHA256,
    SIGNATURE_KEY,
    ChunkRecord,
    TensorRecord,
    without_integrity_keys,
)
from .errors import FileRequestError, FormatError
from .file import ZelkFile
from .saving import append_amendment

__all__ = ["sign", "verify_signature"]

STATEMENT_FORMAT = "zelkio-statement-1"
SIGNATURE_FORMAT = "zelkio-signature-1"
DIGEST_KINDS = {0: "none", 1: "crc32", 2: "sha256"}
PEM_BEGIN = "-----BEGIN"


# ----- the statement -----------------------------------------------------------------------------------------------


def canonical_json(value: Any) -> str:
    """The one text of `value`: sorted keys, no spaces, ASCII only (any other character escaped)."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=True)


def payloads(info: dict[str, Any]) -> Iterator[tuple[str, int | None, TensorRecord | ChunkRecord]]:
    """(tensor name, chunk id or None, TensorRecord or ChunkRecord) of every payload, in directory order."""
    for record in info["tensor_records"]:
        if record.is_chunked:
            for chunk in record.chunks:
                yield record.name, chunk.chunk_id, chunk
        else:
            yield record.name, None, record


def payload_kinds(info: dict[str, Any]) -> list[list[Any]]:
    """The statement's payload list: [name, kind] per tensor, [name, chunk id, kind] per chunk."""
    return [
        [name, DIGEST_KINDS.get(item.checksum_type, str(item.checksum_type))]
        if chunk_id is None
        else [name, chunk_id, DIGEST_KINDS.get(item.checksum_type, str(item.checksum_type))]
        for name, chunk_id, item in payloads(info)
    ]


def metadata_digest(metadata: dict[str, Any]) -> str:
    """Hex SHA-256 of the canonical text of the metadata in effect, the signature itself left out."""
    signed = {key: value for key, value in metadata.items() if key != SIGNATURE_KEY}
    return hashlib.sha256(canonical_json(signed).encode()).hexdigest()


def metadata_key_digests(metadata: dict[str, Any]) -> dict[str, str]:
    """key -> hex SHA-256 of the canonical text of its value, the signature itself left out: lets a
    verifier name the keys an amendment changed after signing."""
    return {
        key: hashlib.sha256(canonical_json(value).encode()).hexdigest()
        for key, value in metadata.items()
        if key != SIGNATURE_KEY
    }


def statement(file: ZelkFile, info: dict[str, Any]) -> dict[str, Any]:
    """The statement a signature over the open ZelkFile `file` (its parse `info`) makes."""
    return {
        "format": STATEMENT_FORMAT,
        "base_size": info["payload_end"],
        "data_start": info["header_length"],
        "header_sha256": file.header_sha256(),
        "metadata_sha256": metadata_digest(info["metadata"]),
        "metadata_keys": metadata_key_digests(info["metadata"]),
        "generation": info["footer_overlay"]["generation"],
        "payloads": payload_kinds(info),
    }


def check_payloads(file: ZelkFile, workers: int | None = None) -> None:
    """Checks every payload's stored bytes in the open ZelkFile `file` against its SHA-256, on
    `workers` threads (default: one per CPU) that hash with the interpreter lock released. Raises
    FormatError naming the first payload, in directory order, that differs."""
    path, data_start = file.path, file.data_start

    def digest_differs(item):
        _, _, payload = item
        size = payload.stored_nbytes
        return file.sha256(data_start + payload.payload_offset, size) != payload.checksum

    items = list(payloads(file.info))
    with ThreadPoolExecutor(workers or os.cpu_count() or 1) as pool:
        for (name, chunk_id, _), differs in zip(items, pool.map(digest_differs, items)):
            if differs:
                where = f"tensor {name}" + ("" if chunk_id is None else f" chunk {chunk_id}")
                raise FormatError(f"{path}: {where}: stored bytes differ from their SHA-256")


# ----- signing -----------------------------------------------------------------------------------------------------


def sign(
    path: str | os.PathLike[str],
    key: str | bytes | os.PathLike[str],
    certificate: str | bytes | os.PathLike[str],
    intermediates: str | bytes | os.PathLike[str] | None = None,
    *,
    algorithm: str | None = None,
    rehash: bool = False,
    embed: bool = False,
    output: str | os.PathLike[str] | None = None,
) -> str:
    """Signs the ZELK file at `path`. `key` (an unencrypted private key), `certificate` (the
    signer's, for that key) and `intermediates` (certificates between it and a root) are PEM
    texts or paths of PEM files. `algorithm` is one of verify_x509_signature's names (default:
    sha256-rsa-pss for an RSA key, sha256-ecdsa for an EC key).

    Every payload must carry a SHA-256 checksum: a CRC-32 binds nothing. With `rehash`, a file
    that has others is first rewritten with SHA-256 checksums (its stored bytes unchanged).
    The header digest and every payload are checked before signing. The signature goes to
    `output` (default: `path` + ".sig") or, with `embed`, into an amendment of the file itself.
    Returns the path written (`path` itself when embedded)."""
    path = os.fspath(path)
    key_pem, certificate_pem = _pem_text(key), _pem_text(certificate)
    intermediates_pem = _pem_text(intermediates) if intermediates is not None else ""
    # Checked before anything is written: a chain that holds no certificate would make a
    # signature no one can verify.
    _require_certificates(certificate_pem, "", _pem_source(certificate, "signer certificate"))
    if intermediates is not None:
        _require_certificates(
            certificate_pem, intermediates_pem, _pem_source(intermediates, "intermediate certificates")
        )
    if rehash:
        _rehash(path)
    with ZelkFile(path, whole=True) as file:  # checks the header digest and the end of the file
        info = file.info
        weak = [
            (name, chunk_id, kind)
            for name, chunk_id, kind in (
                (name, chunk_id, DIGEST_KINDS.get(item.checksum_type, "unknown"))
                for name, chunk_id, item in payloads(info)
            )
            if kind != "sha256"
        ]
        if weak:
            name, chunk_id, kind = weak[0]
            where = f"tensor {name}" + ("" if chunk_id is None else f" chunk {chunk_id}")
            raise FileRequestError(
                f"{path}: {where} has checksum {kind}, not SHA-256, so a signature would not bind "
                f"its bytes ({len(weak)} payloads like it); rehash to store SHA-256 checksums first"
            )
        check_payloads(file)
        statement_text = canonical_json(statement(file, info))
    try:
        signature, algorithm = _native.sign_detached(key_pem, certificate_pem, statement_text.encode(), algorithm or "")
    except RuntimeError as error:  # the key unreadable, of another certificate or for another algorithm
        raise RuntimeError(f"{_pem_source(key, 'private key')}: {error}") from None
    document = (
        json.dumps(
            {
                "format": SIGNATURE_FORMAT,
                "statement": statement_text,
                "algorithm": algorithm,
                "signature": base64.b64encode(signature).decode(),
                "certificate": certificate_pem,
                "intermediates": intermediates_pem,
            },
            indent=1,
        )
        + "\n"
    )
    if embed:
        append_amendment(path, {SIGNATURE_KEY: document})
        return path
    output = os.fspath(output) if output is not None else path + ".sig"
    _write_whole(output, document.encode())
    return output


def _rehash(path):
    """Rewrites the ZELK file at `path` with a SHA-256 checksum on every payload that lacks one,
    keeping its stored bytes, metadata and amendment; replaces it only once the new file is whole."""
    with ZelkFile(path, whole=True) as file:  # checks the header digest and the end of the file
        info = file.info
        if all(item.checksum_type == SHA256 for _, _, item in payloads(info)):
            return
        records = file.records
        if any(record.is_chunked for record in records):
            raise FileRequestError(
                f"{path}: chunked tensors cannot be rehashed; save the file again with checksum='sha256'"
            )
        entries = [
            {
                "name": record.name,
                "logical_dtype": record.dtype,
                "shape": list(record.shape),
                "payload_offset": record.payload_offset,
                "logical_nbytes": record.logical_nbytes,
                "stored_nbytes": record.stored_nbytes,
                "tensor_flags": record.flags,
                "compression_codec": record.codec,
                "shuffle_elem_size": record.shuffle_elem_size,
                "checksum_type": record.checksum_type,
                "checksum": record.checksum,
                "src_filename": path,
                "src_offset": file.data_start + record.payload_offset,
            }
            for record in records
        ]
        # The writer lays the payloads out back to back in the order given.
        stored = (entry["stored_nbytes"] for entry in entries)
        for entry, offset in zip(entries, itertools.accumulate(stored, initial=0)):
            entry["payload_offset"] = offset
            if entry["checksum_type"] != SHA256:
                _rehash_payload(file, entry)
        saved, amendment = file.saved_metadata(), without_integrity_keys(file.amendment())
        # Written whole beside `path` and put in its place only then: `path` is never partial. The
        # writer ends it with the amendment in effect and the new header digest.
        with _native.ReplacementFile(path) as output:
            alignment = saved.get(ALIGNMENT_KEY, DEFAULT_ALIGNMENT)
            _native.write_file_into(output.fd, path, entries, saved, alignment, amendment)
            output.commit()


def _rehash_payload(file, entry):
    """Gives `entry` (a write_file tensor dict over bytes of the open ZelkFile `file`) a SHA-256
    checksum of its stored bytes, after checking them against the CRC-32 they carry, so that no
    damaged payload gets a digest that vouches for it."""
    start, size = entry["src_offset"], entry["stored_nbytes"]
    if entry["checksum_type"] == CRC32:
        if file.crc32(start, size) != int.from_bytes(entry["checksum"][:4], "little"):
            raise FormatError(f"{file.path}: tensor {entry['name']} payload checksum mismatch; not rehashed")
    entry["checksum_type"] = SHA256
    entry["checksum"] = file.sha256(start, size)


def _pem_source(value, what):
    """How messages name a PEM input: the path of its file, or `what` for PEM text given as such."""
    if isinstance(value, bytes) or isinstance(value, str) and PEM_BEGIN in value:
        return f"{what} (PEM text)"
    return os.fspath(value)


def _require_certificates(leaf_pem, intermediates_pem, source):
    """Parses the leaf certificate and the intermediates as verification will; RuntimeError naming
    `source` (where they came from) when they hold no certificate."""
    try:
        cpp.verify_x509_signature(leaf_pem, intermediates_pem, "", b"", b"", "")  # no roots: parsing only
    except RuntimeError as error:
        raise RuntimeError(f"{source}: {error}") from None


def _pem_text(value):
    """PEM text given as such (str or bytes), or read from the file a path names."""
    if isinstance(value, bytes):
        return value.decode("ascii")
    if isinstance(value, str) and PEM_BEGIN in value:
        return value
    with _durable.open_regular(value) as file:  # a FIFO would block, a device never end
        data = file.read()
    try:
        return data.decode("ascii")
    except UnicodeDecodeError as error:
        raise ValueError(f"{value}: not PEM text (byte {error.start} is not ASCII)") from None


def _write_whole(path, data):
    """Writes `data` to a new file that takes the place of `path` only once whole."""
    with _native.ReplacementFile(path) as output:
        with open(output.path, "wb") as file:
            file.write(data)
        output.commit()


# ----- verification ------------------------------------------------------------------------------------------------


METADATA_CHANGED = "metadata_changed_after_signing"


def verify_signature(
    path: str | os.PathLike[str],
    signature: str | os.PathLike[str] | bytes | None,
    roots: str | bytes | os.PathLike[str],
    intermediates: str | bytes | os.PathLike[str] | None = None,
    *,
    allow_amendments: bool = False,
) -> dict[str, Any]:
    """Verifies the signature of the ZELK file at `path`: `signature` is the path of a signature
    file written by `sign`, its content as bytes, or None for the signature embedded in the file;
    `roots` the trusted root certificates and `intermediates` further untrusted intermediates
    (PEM texts or paths).

    Returns verify_x509_signature's verdict dict (same keys, same risk priority) over the
    statement, followed by `uncovered_amendment`, the generation of an amendment made after
    signing that changed the metadata in effect (None when there is none), and `amended_keys`,
    the keys whose value it changed, added or removed (sorted; empty when none).

    `trusted` is True only when everything in effect is covered: metadata changed after signing
    makes it False with the risk "metadata_changed_after_signing" and the keys in
    `signature_error`, unless `allow_amendments` accepts such changes (they are still listed).
    A file that differs from the statement or a payload that differs from its SHA-256 makes
    `signature_valid` and `trusted` False, with the reason in `signature_error`. Raises for
    inputs that cannot be processed: a missing file, a signature file that is not one, PEM text
    without a certificate."""
    path = os.fspath(path)
    roots_pem = _pem_text(roots)
    extra_intermediates = _pem_text(intermediates) if intermediates is not None else ""
    # Under the file's shared lock: no amendment is half written while the file is checked.
    with _durable.open_regular(path) as file, _durable.locked(file.fileno(), exclusive=False):
        fd = file.fileno()
        document, source = _signature_document(path, signature, fd)
        statement_text = document["statement"]
        # Each input parsed on its own first, so that a failure names the one at fault.
        _require_certificates(document["certificate"], document["intermediates"], source)
        if intermediates is not None:
            _require_certificates(
                document["certificate"], extra_intermediates, _pem_source(intermediates, "intermediate certificates")
            )
        try:
            verdict = cpp.verify_x509_signature(
                document["certificate"],
                document["intermediates"] + extra_intermediates,
                roots_pem,
                statement_text.encode(),
                document["signature"],
                document["algorithm"],
            )
        except RuntimeError as error:  # the roots: every other input parsed above
            raise RuntimeError(f"{_pem_source(roots, 'trusted roots')}: {error}") from None
        verdict["uncovered_amendment"] = None
        verdict["amended_keys"] = []
        if not verdict["signature_valid"]:
            return verdict
        try:
            generation, keys = _check_file(path, json.loads(statement_text))
        except (RuntimeError, UnicodeDecodeError, ValueError, KeyError, TypeError) as error:
            verdict.update(
                trusted=False,
                signature_valid=False,
                risk="signature_invalid",
                signature_error=f"the file does not match the signed statement: {error}",
            )
            return verdict
    verdict.update(uncovered_amendment=generation, amended_keys=keys)
    if generation is not None and verdict["trusted"] and not allow_amendments:
        verdict.update(
            trusted=False,
            risk=METADATA_CHANGED,
            signature_error=f"amendment generation {generation} changed metadata after signing: " + ", ".join(keys),
        )
    return verdict


def _signature_document(path, signature, fd):
    """(the signature document, how messages name where it came from): from the file `signature`
    names, from its bytes, or embedded."""
    source = signature
    if signature is None:
        text = _native.parse_zelk_fd(fd, path, os.fstat(fd).st_size)["metadata"].get(SIGNATURE_KEY)
        if text is None:
            raise FormatError(f"{path}: no embedded signature")
        source = f"{path} (embedded signature)"
    elif isinstance(signature, bytes):
        text, source = signature.decode("utf-8", "replace"), "signature"
    else:
        source = os.fspath(signature)
        with _durable.open_regular(source) as file:
            text = file.read().decode("utf-8", "replace")
    try:
        document = json.loads(text)
        if not isinstance(document, dict) or document.get("format") != SIGNATURE_FORMAT:
            raise ValueError(f"format is not {SIGNATURE_FORMAT}")
        fields = {name: document[name] for name in ("statement", "algorithm", "certificate", "intermediates")}
        if not all(isinstance(value, str) for value in fields.values()):
            raise ValueError("a field is not text")
        fields["signature"] = base64.b64decode(document["signature"], validate=True)
    except (ValueError, KeyError, TypeError, binascii.Error) as error:
        raise ValueError(f"{source}: not a zelkio signature: {error}") from None
    return fields, source


def _check_file(path, signed):
    """Checks the ZELK file at `path` against the `signed` statement; raises at the first
    difference. Returns (generation, keys) of an amendment made after signing that changed the
    metadata, or (None, [])."""
    if signed.get("format") != STATEMENT_FORMAT:
        raise ValueError(f"statement format is not {STATEMENT_FORMAT}")
    with ZelkFile(path, whole=True) as file:  # checks the header digest and the end of the file
        info, amendment = file.info, file.amendment()
        for field, actual in (("base_size", info["payload_end"]), ("data_start", info["header_length"])):
            if signed[field] != actual:
                raise ValueError(f"{field.replace('_', ' ')} is {actual:,}, the statement names {signed[field]:,}")
        if signed["header_sha256"] != file.header_sha256():
            raise ValueError("the header, metadata or directories differ from the signed ones (header digest)")
        if signed["payloads"] != payload_kinds(info):
            raise ValueError("the payload list or digest kinds differ from the signed ones")
        if any(kind[-1] != "sha256" for kind in signed["payloads"]):
            raise ValueError("the statement names a payload without SHA-256")
        check_payloads(file)
    metadata = info["metadata"]
    if signed["metadata_sha256"] == metadata_digest(metadata):
        return None, []
    generation = info["footer_overlay"]["generation"]
    if generation <= signed["generation"]:
        raise ValueError(
            f"the metadata differs from the signed metadata (amendment generation {generation}, "
            f"signed at generation {signed['generation']})"
        )
    signed_keys = signed.get("metadata_keys")
    if isinstance(signed_keys, dict):
        current = metadata_key_digests(metadata)
        keys = sorted(key for key in signed_keys.keys() | current.keys() if signed_keys.get(key) != current.get(key))
    else:
        # A statement without digests per key: the keys the amendment in effect sets are the suspects
        # (not the header digest and signature every amendment carries over).
        keys = sorted(without_integrity_keys(amendment))
    return generation, keys
