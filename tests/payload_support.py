"""Payload vocabulary for the tests: flag bits, checksum types and checksum fields."""

import hashlib
import struct
import zlib

COMPRESSED, SHUFFLED = 1, 2
NO_CHECKSUM, CRC32, SHA256 = 0, 1, 2
ZERO_FIELD = bytes(32)


def checksum_field(checksum_type, stored):
    """The 32-byte checksum field a writer stores for `stored` bytes."""
    if checksum_type == CRC32:
        return struct.pack("<I", zlib.crc32(stored)) + bytes(28)
    if checksum_type == SHA256:
        return hashlib.sha256(stored).digest()
    return ZERO_FIELD
