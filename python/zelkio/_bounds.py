"""The bounds of the writers' and readers' options, checked before any work, each failure a
ValueError or TypeError naming the option.

alignment: a power of two up to MAX_ALIGNMENT (2 MiB, a huge page), so padding stays small;
workers: 1 to MAX_WORKERS threads; chunk_bytes: 0 to MAX_CHUNK_BYTES; level: zstd's levels.
"""

from typing import Any

MAX_ALIGNMENT = 2**21
MAX_WORKERS = 1024
MAX_CHUNK_BYTES = 2**48
ZSTD_LEVELS = (-(2**17), 22)
# Metadata keys under this prefix are the package's own (header digest, signature, aliases).
RESERVED_PREFIX = "zelkio."


def require_int(option: str, value: Any, minimum: int | None = None, maximum: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{option} must be an int, not {type(value).__name__}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{option} must be at least {minimum}, not {value}")
    if maximum is not None and value > maximum:
        raise ValueError(f"{option} must be at most {maximum}, not {value}")
    return value


def require_alignment(option: str, value: Any) -> int:
    require_int(option, value, 1, MAX_ALIGNMENT)
    if value & (value - 1):
        raise ValueError(f"{option} must be a power of two, not {value}")
    return value


def require_workers(value: Any) -> None:
    if value is not None:
        require_int("workers", value, 1, MAX_WORKERS)


def require_chunk_bytes(value: Any) -> None:
    if value is not None:
        require_int("chunk_bytes", value, 0, MAX_CHUNK_BYTES)


def require_level(value: Any) -> None:
    require_int("level", value)
    if not ZSTD_LEVELS[0] <= value <= ZSTD_LEVELS[1]:
        raise ValueError(f"level must be in [{ZSTD_LEVELS[0]}, {ZSTD_LEVELS[1]}], not {value}")


def require_text(kind: str, value: str) -> None:
    """ValueError unless `value` (a str) is valid UTF-8 text: a lone surrogate cannot be stored."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{kind} {value!r} is not valid UTF-8 text") from None


def name_list(option: str, what: str, names: Any) -> list[Any] | None:
    """`names` (an iterable of `what`, or None) as a list, iterated once; TypeError naming
    `option` for a str or bytes, which would be taken as its characters."""
    if names is None:
        return None
    if isinstance(names, str | bytes):
        raise TypeError(f"{option} must be a list of {what}, not the {type(names).__name__} {names!r}")
    return list(names)


def refuse_reserved_keys(metadata: dict[str, Any]) -> None:
    """ValueError for a metadata key the package reserves for itself."""
    for key in metadata:
        if isinstance(key, str) and key.startswith(RESERVED_PREFIX):
            raise ValueError(f"metadata key {key} is reserved for zelkio's own records")
