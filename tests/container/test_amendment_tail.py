"""The end of a ZELK file's amendments. A torn one (a prefix of an append, or zeros) reads as the
file stood before it, with a warning; a damaged one (whole, but failing a check) is refused,
naming the generation, and never read as an older generation in its place. Readers, `info`,
`verify`, `amend` and `repair` agree on which amendment is in effect, whatever the metadata
values hold."""

import json
import os

import numpy as np
import pytest

from zelkio import _native, cli, zelk
from zelkio.errors import DamagedAmendmentError, FormatError, TornAmendmentWarning
from zelkio.file import ZelkFile

TRAILER = 68
TENSORS = {"w": np.arange(6, dtype=np.float32)}
# Values full of the trailer's magic, as a crash mid-append must not confuse with trailers.
MAGIC_TEXT = "ZLTF" * 4000


def saved_with_generations(path, *amendments):
    """A file saved with metadata {"base": 1} (generation 1 records its header digest), then
    amended with each dict of `amendments`; returns the file's size after each step."""
    zelk.save(path, TENSORS, {"base": 1})
    sizes = [os.path.getsize(path)]
    for amendment in amendments:
        zelk.amend(path, amendment)
        sizes.append(os.path.getsize(path))
    return sizes


def user_metadata(path):
    with ZelkFile(path, warn=False) as file:
        return {key: value for key, value in file.metadata.items() if not key.startswith("zelkio.")}


def run_cli(capsys, *argv):
    status = cli.main([str(arg) for arg in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def generation_3(tmp_path):
    """A file whose amendment in effect is generation 3; returns (path, its bytes, size before it)."""
    path = tmp_path / "model.zelk"
    sizes = saved_with_generations(path, {"first": 1}, {"second": 2, "note": "x"})
    return path, path.read_bytes(), sizes[-2]


def test_one_flipped_bit_in_the_last_block_is_damage_that_repair_keeps(generation_3, capsys):
    path, data, before = generation_3
    damaged = bytearray(data)
    damaged[before + 20] ^= 1  # inside the block of generation 3
    path.write_bytes(damaged)

    with pytest.raises(DamagedAmendmentError, match=r"model\.zelk: the amendment after generation 2 .* is damaged"):
        zelk.load(path)
    status, out, err = run_cli(capsys, "repair", path)
    assert status == 1 and "is damaged" in err and "repair --force" in err
    assert path.read_bytes() == damaged  # nothing cut
    with pytest.raises(DamagedAmendmentError):
        zelk.amend(path, {"third": 3})
    assert path.read_bytes() == damaged

    status, out, err = run_cli(capsys, "repair", "--force", path)
    assert status == 0 and f"cut off {len(data) - before:,} bytes" in out and "is damaged" in out
    assert "amendment generation 2 in effect" in out
    assert user_metadata(path) == {"base": 1, "first": 1}


def test_one_flipped_bit_in_the_trailer_magic_is_no_silent_rollback(generation_3, capsys):
    path, data, _ = generation_3
    damaged = bytearray(data)
    damaged[len(damaged) - TRAILER] ^= 1
    path.write_bytes(damaged)
    with pytest.raises(FormatError, match="after generation 2 .* trailer's magic is damaged"):
        zelk.load(path)
    with pytest.raises(DamagedAmendmentError):
        zelk.amend(path, {"third": 3})  # never cuts the real generation 3 to write another
    status, _, err = run_cli(capsys, "info", path)
    assert status == 1 and "is damaged" in err
    assert path.read_bytes() == damaged


def test_every_flipped_byte_of_the_last_amendment_raises_or_changes_nothing(generation_3):
    path, data, before = generation_3
    expected = user_metadata(path)
    inert = []
    for position in range(before, len(data)):
        damaged = bytearray(data)
        damaged[position] ^= 0xFF
        path.write_bytes(damaged)
        try:
            metadata, tensors = zelk.load(path)
        except FormatError:
            continue
        # Only the generation number is covered by nothing: the metadata must be the newest.
        assert {key: value for key, value in metadata.items()} == expected, position
        assert np.array_equal(tensors["w"], TENSORS["w"])
        inert.append(position - (len(data) - TRAILER))
    assert set(inert) <= set(range(4, 12)), inert  # the trailer's generation field


def test_a_flipped_byte_in_an_older_amendment_is_inert_while_the_newest_is_whole(generation_3):
    path, data, before = generation_3
    damaged = bytearray(data)
    damaged[before - TRAILER - 10] ^= 0xFF  # inside generation 2's block
    path.write_bytes(damaged)
    assert user_metadata(path) == {"base": 1, "first": 1, "second": 2, "note": "x"}


def torn_cuts(start, end):
    """Every cut near the ends of an append of [start, end), and a stride through its middle."""
    edges = {*range(start + 1, min(end, start + 40)), *range(max(start + 1, end - 100), end)}
    return sorted(edges | set(range(start + 1, end, 997)))


def test_magic_laden_values_never_hide_committed_amendments(tmp_path, capsys):
    path = tmp_path / "model.zelk"
    sizes = saved_with_generations(path, {"a": MAGIC_TEXT}, {"b": MAGIC_TEXT, "c": ["ZLTF", MAGIC_TEXT]})
    zelk.amend(path, {"d": MAGIC_TEXT})
    whole = path.read_bytes()
    committed, expected = sizes[-1], {"base": 1, "a": MAGIC_TEXT, "b": MAGIC_TEXT, "c": ["ZLTF", MAGIC_TEXT]}
    for number, cut in enumerate(torn_cuts(committed, len(whole))):
        path.write_bytes(whole[:cut])
        with pytest.warns(TornAmendmentWarning, match="after the newest complete amendment are a torn amendment"):
            metadata, _ = zelk.load(path)
        assert metadata == expected, cut
        if number % 4:
            continue
        status, out, _ = run_cli(capsys, "info", "--json", path)
        summary = json.loads(out)
        assert status == 0 and summary["amendment"]["generation"] == 3, cut
        assert summary["tail"].startswith(f"{cut - committed:,} bytes after the newest complete amendment"), cut
    # The last cut: amend cuts the torn bytes and continues from generation 3; repair then has nothing to do.
    assert zelk.amend(path, {"e": 5}) == 4
    assert user_metadata(path) == {**expected, "e": 5}
    assert os.path.getsize(path) > committed
    status, out, _ = run_cli(capsys, "repair", path)
    assert status == 0 and out.endswith("nothing to repair (amendment generation 4 in effect)\n")


def test_zeros_after_the_data_or_an_amendment_are_torn(tmp_path):
    path = tmp_path / "model.zelk"
    sizes = saved_with_generations(path, {"first": 1})
    with open(path, "ab") as file:
        file.write(bytes(4096))  # what a power cut can leave of an append: the size, not the bytes
    with pytest.warns(TornAmendmentWarning, match="4,096 bytes after the newest complete amendment"):
        assert zelk.load(path)[0] == {"base": 1, "first": 1}
    assert _native.repair(str(path))[:2] == (sizes[-1] + 4096, sizes[-1])


@pytest.mark.parametrize(
    "saved, amended, in_amendment",
    [
        ([1, 0], [True, False], True),
        (1, 1.0, True),
        (1, True, True),
        ("x", "x", False),
        ([1, 2], [1, 2], False),
    ],
    ids=["int list to bool list", "int to float", "int to bool", "same text", "same list"],
)
def test_the_amendment_in_effect_is_type_exact_everywhere(tmp_path, capsys, saved, amended, in_amendment):
    path = tmp_path / "model.zelk"
    zelk.save(path, TENSORS, {"k": saved})
    zelk.amend(path, {"k": amended})
    with ZelkFile(path) as file:
        assert ("k" in file.amendment()) is in_amendment
    _, out, _ = run_cli(capsys, "info", "--json", path)
    shown = json.loads(out)["amendment"] or {"keys": []}  # None: the amendment sets nothing new
    assert ("k" in shown["keys"]) is in_amendment
