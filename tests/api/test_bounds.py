"""Options, names and keys outside what the writers and readers accept are refused before any
work, with an error that names them; nothing is written."""

import json
import os
import re
import struct

import numpy as np
import pytest

import zelkio
from zelkio import FormatError, cli, convert, kv, zelk

TENSORS = {"w": np.arange(8, dtype=np.float32)}
SAVE_FAULTS = [
    ("alignment-huge", {"alignment": 2**30}, ValueError, "alignment must be at most 2097152, not 1073741824"),
    ("alignment-odd", {"alignment": 3}, ValueError, "alignment must be a power of two, not 3"),
    ("alignment-metadata", {"metadata": {"general.alignment": 2**40}}, ValueError, "metadata general.alignment must"),
    ("workers", {"workers": 10**6}, ValueError, "workers must be at most 1024, not 1000000"),
    ("chunk-bytes", {"chunk_bytes": 2**70}, ValueError, "chunk_bytes must be at most 281474976710656"),
    ("level", {"level": 2**40}, ValueError, r"level must be in \[-131072, 22\], not 1099511627776"),
    ("level-type", {"level": 3.0}, TypeError, "level must be an int, not float"),
    ("surrogate-name", {"tensors": {"w\ud800": np.zeros(2)}}, ValueError, r"tensor name 'w\\ud800' is not valid UTF-8"),
    ("surrogate-key", {"metadata": {"k\udcff": 1}}, ValueError, r"metadata key 'k\\udcff' is not valid UTF-8"),
    ("surrogate-value", {"metadata": {"k": ["x", "\udcff"]}}, ValueError, "key 'k': a str value is not valid UTF-8"),
    ("header-digest", {"metadata": {"zelkio.header_sha256": "0" * 64}}, ValueError, "zelkio.header_sha256 is reserved"),
    ("signature", {"metadata": {"zelkio.signature": "{}"}}, ValueError, "zelkio.signature is reserved"),
]


@pytest.mark.parametrize("options, error, message", [c[1:] for c in SAVE_FAULTS], ids=[c[0] for c in SAVE_FAULTS])
def test_save_refuses_what_it_cannot_store_well(tmp_path, options, error, message):
    path = tmp_path / "model.zelk"
    options = dict(options)
    tensors, metadata = options.pop("tensors", TENSORS), options.pop("metadata", None)
    with pytest.raises(error, match=message):
        zelkio.save(path, tensors, metadata, **options)
    assert os.listdir(tmp_path) == []


KV_FAULTS = [
    ("alignment-odd", {"alignment": 48}, "alignment must be a power of two, not 48"),
    ("alignment-huge", {"alignment": 2**40}, "alignment must be at most 2097152"),
    ("surrogate-name", {"entries": [{"array": np.zeros(2), "name": "\udcff"}]}, "name '\\\\udcff' is not valid UTF-8"),
    ("surrogate-key", {"metadata": {"\udcff": "x"}}, "metadata key '\\\\udcff' is not valid UTF-8"),
    ("reserved-key", {"metadata": {"zelkio.kv_sha256": "x"}}, "zelkio.kv_sha256 is reserved"),
]


@pytest.mark.parametrize("options, message", [c[1:] for c in KV_FAULTS], ids=[c[0] for c in KV_FAULTS])
def test_kv_save_refuses_what_it_cannot_store_well(tmp_path, options, message):
    options = dict(options)
    entries = options.pop("entries", [{"array": np.zeros(2)}])
    with pytest.raises(ValueError, match=message):
        kv.save(tmp_path / "cache.zelkkv", entries, options.pop("metadata", None), **options)
    assert os.listdir(tmp_path) == []


def test_readers_bound_their_workers_and_amend_refuses_the_package_keys(tmp_path):
    path = tmp_path / "model.zelk"
    zelkio.save(path, TENSORS)
    with pytest.raises(ValueError, match="workers must be at most 1024"):
        zelkio.load(path, workers=10**6)
    before = path.read_bytes()
    for key in ("zelkio.header_sha256", "zelkio.signature"):
        with pytest.raises(ValueError, match=f"metadata key {key} is reserved"):
            zelk.amend(path, {key: "0" * 64})
    with pytest.raises(ValueError, match="key 'k': a str value is not valid UTF-8"):
        zelk.amend(path, {"k": "\udcff"})
    assert path.read_bytes() == before
    assert cli.main(["amend", str(path), "zelkio.signature=x"]) == 1


NAME_LISTS = [
    ("load", lambda path, names: zelkio.load(path, names), "names must be a list of tensor names"),
    ("get_tensors", lambda path, names: zelkio.open(path).get_tensors(names), "names must be a list of tensor names"),
    ("amend", lambda path, names: zelkio.amend(path, {}, drop=names), "drop must be a list of metadata keys"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in NAME_LISTS], ids=[c[0] for c in NAME_LISTS])
def test_a_str_is_not_taken_for_a_list_of_its_characters(tmp_path, call, message):
    path = tmp_path / "model.zelk"
    zelkio.save(path, {"a": np.zeros(1), "b": np.ones(1)}, {"a": 1, "b": 2})
    zelkio.amend(path, {"a": 3, "b": 4})
    before = path.read_bytes()
    for given in ("ab", b"ab"):
        with pytest.raises(TypeError, match=re.escape(f"{message}, not the {type(given).__name__} {given!r}")):
            call(path, given)
    assert path.read_bytes() == before
    call(path, iter(["a", "b"]))  # any other iterable of names is taken as it was


def safetensors_file(path, header):
    text = header if isinstance(header, bytes) else json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text)
    return path


CONVERT_FAULTS = [
    ("deep-json", b"[" * 100_000 + b"]" * 100_000, "header JSON is nested too deeply"),
    ("huge-dimension", {"w": {"dtype": "F32", "shape": [0, 2**63], "data_offsets": [0, 0]}}, "dimension above 2"),
    ("beyond-u64", {"w": {"dtype": "F32", "shape": [0, 2**64], "data_offsets": [0, 0]}}, "dimension above 2"),
    ("byte-size", {"w": {"dtype": "F32", "shape": [2**62, 4], "data_offsets": [0, 0]}}, "need 73786976294838206464"),
    (
        "surrogate-name",
        {"w\udcff": {"dtype": "U8", "shape": [0], "data_offsets": [0, 0]}},
        r"name 'w\\udcff' is not valid",
    ),
]


@pytest.mark.parametrize("header, message", [c[1:] for c in CONVERT_FAULTS], ids=[c[0] for c in CONVERT_FAULTS])
def test_convert_refuses_headers_load_would_refuse(tmp_path, header, message):
    source = safetensors_file(tmp_path / "model.safetensors", header)
    with pytest.raises(FormatError, match=f"^{source}: .*{message}"):
        convert.convert(source, tmp_path / "model.zelk")
    assert os.listdir(tmp_path) == ["model.safetensors"]
