"""`zelkio sign`: a signature over a ZELK file's statement, beside it or embedded."""

from __future__ import annotations

import argparse

from ._common import refuse_cache

ALGORITHMS = ("sha256-rsa-pss", "sha256-rsa-pkcs1", "sha256-ecdsa")


def add(commands: argparse._SubParsersAction) -> None:
    command = commands.add_parser(
        "sign",
        help="sign a ZELK file",
        description="Signs a statement naming the header digest, base size, metadata and every payload's "
        "digest kind of a ZELK file whose payloads all carry SHA-256 checksums; writes FILE.sig.",
    )
    command.add_argument("file", metavar="FILE")
    command.add_argument("--key", required=True, metavar="KEY.pem", help="the signer's private key (unencrypted)")
    command.add_argument("--cert", required=True, metavar="LEAF.pem", help="the signer's code-signing certificate")
    command.add_argument("--chain", metavar="INTERMEDIATES.pem", help="certificates between the signer and a root")
    command.add_argument("--algorithm", choices=ALGORITHMS, help="default: sha256-rsa-pss or sha256-ecdsa by key")
    command.add_argument(
        "--rehash", action="store_true", help="first give payloads without SHA-256 one (stored bytes unchanged)"
    )
    command.add_argument("--embed", action="store_true", help="put the signature in an amendment of FILE")
    command.add_argument("--output", metavar="SIG", help="where to write the signature (default: FILE.sig)")
    command.set_defaults(run=run, parser=command)


def run(args: argparse.Namespace) -> None:
    from .. import signing

    refuse_cache(args.file, "sign")
    written = signing.sign(
        args.file,
        args.key,
        args.cert,
        args.chain,
        algorithm=args.algorithm,
        rehash=args.rehash,
        embed=args.embed,
        output=args.output,
    )
    print(f"{args.file}: signed; signature " + ("embedded in it" if args.embed else f"written to {written}"))
