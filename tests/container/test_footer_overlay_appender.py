import pytest
from zelk_builder import container, parse_file, tensor, text_pair

from file_size_limit import run_with_file_size_limit
from zelkio import cpp


@pytest.fixture
def base(tmp_path):
    """A small valid container on disk; returns its path."""
    path = tmp_path / "base.zelk"
    path.write_bytes(container([tensor("w", [2], "F32", 0)], [text_pair("name", "base")], data=bytes(range(8))))
    return path


def test_appends_keep_every_byte_and_only_the_last_overlay_counts(base):
    original = base.read_bytes()
    s = len(original)
    cpp.append_footer_overlay_file(str(base), {"note": "x"}, 1)
    first = base.read_bytes()
    assert len(first) == s + 37 + 68 and first[:s] == original
    result = parse_file(base)
    assert result["metadata"] == {"name": "base", "note": "x"}
    assert result["payload_end"] == s
    assert {k: v for k, v in result["footer_overlay"].items() if k != "checksum"} == {
        "present": True,
        "generation": 1,
        "overlay_offset": s,
        "overlay_size": 37,
        "base_size": s,
    }

    cpp.append_footer_overlay_file(str(base), {"other": 1}, 7)
    assert base.read_bytes()[: len(first)] == first
    result = parse_file(base)
    assert result["metadata"] == {"name": "base", "other": 1}
    overlay = result["footer_overlay"]
    assert (overlay["generation"], overlay["base_size"], overlay["overlay_offset"]) == (7, s, len(first))


@pytest.mark.parametrize(
    "metadata, generation, message",
    [
        ({"note": "x"}, 0, "ZELK footer overlay generation must be non-zero"),
        (
            {"note": "x", "zelk.segment_directory.count": 1},
            1,
            "ZELK footer overlay cannot override structural key: zelk.segment_directory.count",
        ),
        ({"x": 1.5}, 1, "unsupported ZELKKV metadata value type"),
    ],
)
def test_refusals_before_the_file_is_opened(tmp_path, metadata, generation, message):
    missing = tmp_path / "missing.zelk"
    with pytest.raises(RuntimeError) as failure:
        cpp.append_footer_overlay_file(str(missing), metadata, generation)
    assert str(failure.value) == message
    assert not missing.exists()


def test_missing_file_is_not_created(tmp_path):
    missing = tmp_path / "missing.zelk"
    with pytest.raises(RuntimeError, match=f"^{missing}: failed to open ZELK file for footer overlay$"):
        cpp.append_footer_overlay_file(str(missing), {}, 1)
    assert not missing.exists()


@pytest.mark.parametrize(
    "content, message",
    [
        (b"not a container at all", "{p}: invalid ZELK magic"),
        (container(metadata=[text_pair("k", b"\xff")]), None),
    ],
)
def test_an_invalid_file_is_left_unchanged(tmp_path, content, message):
    path = tmp_path / "bad.zelk"
    path.write_bytes(content)
    error = RuntimeError if message else UnicodeDecodeError
    with pytest.raises(error) as failure:
        cpp.append_footer_overlay_file(str(path), {"note": "x"}, 1)
    if message:
        assert str(failure.value) == message.format(p=path)
    assert path.read_bytes() == content


# The block of {"note": "x"} is 37 bytes, the trailer 68: limits inside the block, at its end,
# inside the trailer and one byte short of the end.
@pytest.mark.parametrize("room", [0, 10, 37, 37 + 4, 37 + 67])
def test_a_failed_append_truncates_back_and_the_file_still_parses(base, room):
    original = base.read_bytes()
    printed = run_with_file_size_limit(
        len(original) + room, f"cpp.append_footer_overlay_file({str(base)!r}, {{'note': 'x'}}, 1)"
    )
    assert printed == f"{base}: failed to write file: File too large\n"
    assert base.read_bytes() == original
    assert parse_file(base)["footer_overlay"]["present"] is False
