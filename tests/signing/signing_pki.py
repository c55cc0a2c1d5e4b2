"""A small certificate authority for the signature tests, built with the cryptography package."""

import functools
import ssl
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.now(UTC).replace(microsecond=0)
DAY = timedelta(days=1)

# The keys of a signature check's verdict, in the order both modules give them.
VERDICT_KEYS = [
    "trusted",
    "chain_trusted",
    "certificate_policy_valid",
    "signature_valid",
    "risk",
    "subject",
    "issuer",
    "not_before",
    "not_after",
    "chain_error",
    "signature_error",
]

CODE_SIGNING = [ExtendedKeyUsageOID.CODE_SIGNING]
DIGITAL_SIGNATURE = {"digital_signature"}
KEY_USAGE_FLAGS = (
    "digital_signature",
    "content_commitment",
    "key_encipherment",
    "data_encipherment",
    "key_agreement",
    "key_cert_sign",
    "crl_sign",
    "encipher_only",
    "decipher_only",
)


@functools.cache
def private_key(kind, index=0):
    """One key per (kind, index), reused across tests: RSA generation is slow."""
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    if kind == "rsa-1024":  # below 112-bit security, as the next one
        return rsa.generate_private_key(public_exponent=65537, key_size=1024)
    if kind == "ec-p192":
        return ec.generate_private_key(ec.SECP192R1())
    raise ValueError(kind)


@dataclass(frozen=True)
class Issued:
    """A certificate with its private key (None when the key is not ours to sign with)."""

    certificate_der: bytes
    key: object

    @property
    def pem(self):
        return ssl.DER_cert_to_PEM_cert(self.certificate_der)

    @property
    def certificate(self):
        return x509.load_der_x509_certificate(self.certificate_der)


def name(common_name):
    return x509.Name(
        [
            x509.NameAttribute(NameOID.COMMON_NAME, common_name),
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "zelkio tests"),
        ]
    )


def issue(
    subject,
    public_key,
    issuer=None,
    *,
    signing_key=None,
    ca=False,
    key_usage=DIGITAL_SIGNATURE,
    extended_key_usage=CODE_SIGNING,
    not_before=NOW - DAY,
    not_after=NOW + 30 * DAY,
):
    """Signs a certificate for `public_key`; self-signed with `signing_key` when `issuer` is None.

    `subject` is a common name or an x509.Name; `key_usage` a set of KeyUsage flag names and
    `extended_key_usage` a list of OIDs, None leaving the extension out.
    """
    subject_name = subject if isinstance(subject, x509.Name) else name(subject)
    issuer_name = issuer.certificate.subject if issuer else subject_name
    signer = issuer.key if issuer else signing_key
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject_name)
        .issuer_name(issuer_name)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(**{flag: flag in ("key_cert_sign", "crl_sign") for flag in KEY_USAGE_FLAGS}), critical=True
        )
    elif key_usage is not None:
        builder = builder.add_extension(
            x509.KeyUsage(**{flag: flag in key_usage for flag in KEY_USAGE_FLAGS}), critical=True
        )
    if extended_key_usage is not None:
        builder = builder.add_extension(x509.ExtendedKeyUsage(extended_key_usage), critical=False)
    certificate = builder.sign(signer, hashes.SHA256())
    return certificate.public_bytes(serialization.Encoding.DER)


def new_root(common_name="zelkio test root", index=0, **validity):
    key = private_key("ec", index)
    return Issued(issue(common_name, key.public_key(), signing_key=key, ca=True, **validity), key)


def new_intermediate(issuer, common_name="zelkio test intermediate", index=1, kind="ec", **options):
    key = private_key(kind, index)
    return Issued(issue(common_name, key.public_key(), issuer, ca=True, **options), key)


def new_leaf(issuer, kind="rsa", common_name="zelkio test leaf", **options):
    key = private_key(kind)
    return Issued(issue(common_name, key.public_key(), issuer, **options), key)


# Minimal DER, enough to swap the SubjectPublicKeyInfo of a certificate for one that the
# cryptography package cannot express (an RSA-PSS-only key, an unknown key algorithm).


def der(tag, content):
    size = len(content)
    if size < 0x80:
        return bytes([tag, size]) + content
    length = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + content


def der_header_size(data, start=0):
    return 2 if data[start + 1] < 0x80 else 2 + (data[start + 1] & 0x7F)


def der_element_size(data, start=0):
    """Total size (header and content) of the DER element that begins at `start`."""
    header = der_header_size(data, start)
    if header == 2:
        return 2 + data[start + 1]
    return header + int.from_bytes(data[start + 2 : start + header], "big")


def der_content(element):
    """Content of the one DER element that `element` holds."""
    return element[der_header_size(element) : der_element_size(element)]


RSASSA_PSS_OID = bytes.fromhex("06092a864886f70d01010a")


def rsa_pss_public_key_info(public_key):
    """SubjectPublicKeyInfo of an RSA key restricted to PSS (id-RSASSA-PSS, no parameters)."""
    pkcs1 = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    return der(0x30, der(0x30, RSASSA_PSS_OID) + der(0x03, b"\x00" + pkcs1))


UNKNOWN_KEY_INFO = der(0x30, der(0x30, bytes.fromhex("06032a0304")) + der(0x03, b"\x00\x01\x02"))


def with_public_key_info(leaf, issuer, public_key_info):
    """`leaf` re-signed by `issuer` with its SubjectPublicKeyInfo replaced."""
    certificate = leaf.certificate
    old_info = certificate.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    tbs = certificate.tbs_certificate_bytes
    assert tbs.count(old_info) == 1
    new_tbs = der(0x30, der_content(tbs).replace(old_info, public_key_info))
    # Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
    outer = der_content(leaf.certificate_der)
    algorithm_start = der_element_size(outer)
    signature_algorithm = outer[algorithm_start : algorithm_start + der_element_size(outer, algorithm_start)]
    signature = issuer.key.sign(new_tbs, ec.ECDSA(hashes.SHA256()))
    return Issued(der(0x30, new_tbs + signature_algorithm + der(0x03, b"\x00" + signature)), leaf.key)


# Signing with the private keys above.


def pss(salt_length):
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt_length)


def sign(key, data, scheme):
    """Signature of `data` under `scheme`: "pkcs1", "pss-<salt length>", "ecdsa-der" or "ecdsa-raw"."""
    if scheme == "pkcs1":
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    if scheme.startswith("pss-"):
        return key.sign(data, pss(int(scheme[4:])), hashes.SHA256())
    if scheme in ("ecdsa-der", "ecdsa-raw"):
        signature = key.sign(data, ec.ECDSA(hashes.SHA256()))
        if scheme == "ecdsa-der":
            return signature
        r, s = utils.decode_dss_signature(signature)
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")
    if scheme == "ed25519":
        return key.sign(data)
    raise ValueError(scheme)


def asn1_time_text(moment):
    """The library's printed form of a certificate time: "Jan  5 09:03:07 2026 GMT"."""
    return f"{moment:%b} {moment.day:2d} {moment:%H:%M:%S %Y} GMT"
