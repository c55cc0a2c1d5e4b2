import hashlib
import json
import os
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

import zelkio
from zelkio import cli, cpp, kv, zelk

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))

from zelk_builder import chunk, container, directory_keys, moe, parse_file, segment, tensor, u32

CHUNKED_DATA = b"abcdefgh"
KV_DATA = (bytes(range(64)), b"\x01" * 8)


@pytest.fixture
def files(tmp_path):
    """Small files of every kind the command reads, by name."""
    rng = np.random.default_rng(3)
    model = tmp_path / "model.zelk"
    zelk.save(
        model,
        {
            "zeros": np.zeros((64, 256), np.float32),  # stored as a zstd frame
            "noise": rng.integers(0, 256, 3000, dtype=np.uint8),  # stored raw
            "wq": ("BF16", rng.integers(0, 1 << 16, (4, 6), dtype=np.uint16)),
        },
        {"arch": "tiny", "layers": 2},
    )
    zelk.amend(model, {"layers": 3, "note": "fine-tuned"})

    plain = tmp_path / "plain.zelk"  # no checksums: only the zstd frame itself can catch damage
    zelk.save(plain, {"zeros": np.zeros(4096, np.float32)}, checksum=None)

    chunked = tmp_path / "chunked.zelk"  # tensor c in two raw chunks, one CRC-32, one SHA-256
    crc = u32(zlib.crc32(CHUNKED_DATA[:4])) + bytes(28)
    sha = hashlib.sha256(CHUNKED_DATA[4:]).digest()
    chunked.write_bytes(
        container(
            [tensor("c", [8], "U8", storage_format="chunked_raw_dense")],
            directory_keys(chunks=2),
            chunk(0, 0, 0, 4, 0, 4, checksum_type=1, checksum=crc)
            + chunk(0, 1, 4, 4, 4, 4, checksum_type=2, checksum=sha),
            CHUNKED_DATA,
        )
    )

    kv = tmp_path / "cache.zkv"
    cpp.write_kv_file(
        str(kv),
        [
            {
                "name": "k3",
                "logical_dtype": "BF16",
                "data": KV_DATA[0],
                "shape": [2, 16],
                "layer_id": 3,
                "kv_role": 1,
                "token_start": 16,
                "token_count": 16,
            },
            {"name": "v3", "logical_dtype": "F32", "data": KV_DATA[1], "shape": [2], "checksum_type": 0},
        ],
        {"seq": 7},
        32,
    )

    text = tmp_path / "notes.txt"
    text.write_text("not a container\n")
    return {
        name: str(path)
        for name, path in {"model": model, "plain": plain, "chunked": chunked, "kv": kv, "text": text}.items()
    }


def run(capsys, *argv):
    """(exit status, stdout, stderr) of one in-process command line."""
    status = cli.main([str(arg) for arg in argv])
    out, err = capsys.readouterr()
    return status, out, err


def records(path):
    with open(path, "rb") as file:
        info = zelk.parse(file.fileno(), str(path))
    return info, {record.name: record for record in info["tensor_records"]}


def stored_bytes(path, name):
    info, by_name = records(path)
    start = info["header_length"] + by_name[name].payload_offset
    return Path(path).read_bytes()[start : start + by_name[name].stored_nbytes]


def flip(path, offset):
    data = bytearray(Path(path).read_bytes())
    data[offset] ^= 0x10
    Path(path).write_bytes(data)


def test_info_text(capsys, files):
    path = files["model"]
    _, by_name = records(path)
    stored = sum(r.stored_nbytes for r in by_name.values())
    status, out, err = run(capsys, "info", path)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[:17] == [
        f"{path}: ZELK version 1",
        f"  file size      {os.path.getsize(path):,} bytes",
        f"  data start     {parse_file(path)['header_length']:,}",
        "  tensors        3",
        "  logical bytes  68,584",
        f"  stored bytes   {stored:,} ({stored / 68584:.3f} of logical)",
        "  parameters     19,408",
        "  dtypes         F32: 1 tensor, 16,384 parameters; U8: 1 tensor, 3,000 parameters; BF16: 1 tensor, 24 parameters",
        "  segments       none",
        "  MoE experts    none",
        "  amendment      generation 2, sets layers, note",
        "  header digest  recorded",
        "metadata (3 keys):",
        '  arch = "tiny"',
        "  layers = 3",
        '  note = "fine-tuned"',
        "tensors:",
    ]
    table = [line.split() for line in lines[17:]]
    assert table == [
        ["name", "dtype", "shape", "stored", "logical", "codec", "checksum"],
        ["zeros", "F32", "[64,256]", str(by_name["zeros"].stored_nbytes), "65536", "zstd", "crc32"],
        ["noise", "U8", "[3000]", "3000", "3000", "raw", "crc32"],
        ["wq", "BF16", "[4,6]", "48", "48", "raw", "crc32"],
    ]
    assert by_name["zeros"].stored_nbytes < 1000


def test_info_json(capsys, files):
    path = files["model"]
    status, out, _ = run(capsys, "info", "--json", path)
    assert status == 0
    summary = json.loads(out)
    tensors = summary.pop("tensors")
    stored = sum(t["stored_bytes"] for t in tensors)
    assert summary == {
        "file": path,
        "format": "ZELK",
        "version": 1,
        "file_size": os.path.getsize(path),
        "data_start": parse_file(path)["header_length"],
        "tensor_count": 3,
        "logical_bytes": 68584,
        "stored_bytes": stored,
        "ratio": round(stored / 68584, 4),
        "parameters": 19408,
        "dtypes": {
            "F32": {"tensors": 1, "parameters": 16384},
            "U8": {"tensors": 1, "parameters": 3000},
            "BF16": {"tensors": 1, "parameters": 24},
        },
        "segments": [],
        "moe_experts": [],
        "amendment": {"generation": 2, "keys": ["layers", "note"]},
        "tail": None,
        "header_sha256": hashlib.sha256(Path(path).read_bytes()[: parse_file(path)["header_length"]]).hexdigest(),
        "signature_embedded": False,
        "metadata": {"arch": "tiny", "layers": 3, "note": "fine-tuned"},
    }
    assert [(t["name"], t["codec"], t["checksum_type"]) for t in tensors] == [
        ("zeros", "zstd", "crc32"),
        ("noise", "raw", "crc32"),
        ("wq", "raw", "crc32"),
    ]
    for t in tensors:  # the CRC-32 as usually written, of the bytes in the file
        assert t["checksum"] == f"{zlib.crc32(stored_bytes(path, t['name'])):08x}", t["name"]


@pytest.mark.parametrize(
    "name, count_key, expected",
    [
        (
            "chunked",
            "tensor_count",
            [
                {
                    "name": "c",
                    "dtype": "U8",
                    "shape": [8],
                    "stored_bytes": 8,
                    "logical_bytes": 8,
                    "codec": "raw",
                    "checksum_type": "crc32/sha256",
                    "checksum": None,
                    "chunks": 2,
                }
            ],
        ),
        (
            "kv",
            "entry_count",
            [
                {
                    "name": "k3",
                    "layer_id": 3,
                    "kv_role": 1,
                    "sequence_id": 0,
                    "token_start": 16,
                    "token_count": 16,
                    "dtype": "BF16",
                    "shape": [2, 16],
                    "stored_bytes": 64,
                    "logical_bytes": 64,
                    "codec": "raw",
                    "checksum_type": "sha256",
                    "checksum": hashlib.sha256(KV_DATA[0]).hexdigest(),
                },
                {
                    "name": "v3",
                    "layer_id": 0,
                    "kv_role": 0,
                    "sequence_id": 0,
                    "token_start": 0,
                    "token_count": 0,
                    "dtype": "F32",
                    "shape": [2],
                    "stored_bytes": 8,
                    "logical_bytes": 8,
                    "codec": "raw",
                    "checksum_type": "none",
                    "checksum": None,
                },
            ],
        ),
    ],
)
def test_info_json_chunked_and_kv(capsys, files, name, count_key, expected):
    status, out, _ = run(capsys, "info", "--json", files[name])
    summary = json.loads(out)
    assert status == 0
    assert summary[count_key] == len(expected)
    assert summary["tensors" if count_key == "tensor_count" else "entries"] == expected


def test_info_text_kv(capsys, files):
    status, out, _ = run(capsys, "info", files["kv"])
    assert status == 0
    lines = out.splitlines()
    assert lines[0] == f"{files['kv']}: ZELKKV version 1"
    assert "  entries        2" in lines and "  seq = 7" in lines
    assert [line.split() for line in lines[-3:]] == [
        ["name", "layer", "role", "sequence", "tokens", "dtype", "shape", "stored", "logical", "codec", "checksum"],
        ["k3", "3", "1", "0", "16:32", "BF16", "[2,16]", "64", "64", "raw", "sha256"],
        ["v3", "0", "0", "0", "0:0", "F32", "[2]", "8", "8", "raw", "none"],
    ]


def test_info_shows_a_cache_directory_digest_apart_and_checks_it(capsys, tmp_path):
    path = tmp_path / "saved.zelkkv"
    kv.save(path, [{"array": np.ones(4, np.float32)}], {"seq": 7})
    status, out, _ = run(capsys, "info", path)
    assert status == 0 and "  digest         recorded" in out.splitlines()
    assert "metadata (1 key):" in out and "kv_sha256" not in out
    _, out, _ = run(capsys, "info", "--json", path)
    shown = json.loads(out)
    assert shown["metadata"] == {"seq": 7} and len(shown["directory_sha256"]) == 64
    data = bytearray(path.read_bytes())
    data[data.index(b"seq") + 3 + 4] ^= 1  # the value 7 of key seq (after its type tag): 6
    path.write_bytes(data)
    status, out, err = run(capsys, "info", path)
    assert (status, out) == (1, "") and "directory digest mismatch" in err


def test_metadata_only_file(capsys, tmp_path):
    """Long metadata values are cut short in text only; a file without tensors verifies."""
    path = tmp_path / "vocab.zelk"
    metadata = {"vocab": [f"t{i}" for i in range(1000)], "prompt": "x" * 100}
    zelk.save(path, {}, metadata)
    _, out, _ = run(capsys, "info", path)
    assert out.splitlines()[-2:] == [
        f"  vocab = {json.dumps(metadata['vocab'])[:64]}... (1,000 items)",
        f'  prompt = "{"x" * 63}... (100 characters)',
    ]
    _, out, _ = run(capsys, "info", "--json", path)
    assert json.loads(out)["metadata"] == metadata
    status, out, _ = run(capsys, "verify", path)
    assert status == 0 and out.startswith(f"{path}: OK, 0 tensors, 0 bytes (0 stored) decoded in ")


def strict_json(text):
    """`text` parsed as JSON proper: NaN and Infinity, which Python's json accepts, are refused."""

    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")

    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("kind", ["zelk", "zelkkv"])
def test_info_json_names_the_floats_json_lacks(capsys, tmp_path, kind):
    metadata = {"nan": float("nan"), "inf": float("inf"), "floats": [[0.5, float("-inf")], [float("nan")]]}
    path = tmp_path / f"floats.{kind}"
    if kind == "zelk":
        zelk.save(path, {}, metadata)
    else:
        zelkio.kv.save(path, [], metadata)
    status, out, _ = run(capsys, "info", "--json", path)
    assert status == 0
    shown = strict_json(out)["metadata"]
    assert {key: shown[key] for key in metadata} == {
        "nan": "NaN",
        "inf": "Infinity",
        "floats": [[0.5, "-Infinity"], ["NaN"]],
    }


@pytest.mark.parametrize(
    "name, summary",
    [
        ("model", "3 tensors, 68,584 bytes ("),
        ("chunked", "1 tensor, 8 bytes (8 stored)"),
        ("kv", "2 entries, 72 bytes (72 stored)"),
    ],
)
def test_verify_ok(capsys, files, name, summary):
    status, out, err = run(capsys, "verify", files[name])
    assert (status, err) == (0, "")
    assert out.startswith(f"{files[name]}: OK, {summary}") and out.count("\n") == 1
    assert out.rstrip().endswith("; 1 without checksum") == (name == "kv")


def payload_start(path, name):
    info, by_name = records(path)
    return info["header_length"] + by_name[name].payload_offset


@pytest.mark.parametrize(
    "name, where, message",
    [
        ("model", lambda p: payload_start(p, "zeros") + 3, "tensor zeros payload checksum mismatch"),
        ("model", lambda p: payload_start(p, "wq") + 47, "tensor wq payload checksum mismatch"),
        (
            "plain",
            lambda p: payload_start(p, "zeros"),
            "tensor zeros: ZELK ZSTD payload decompression failed: Unknown frame descriptor",
        ),
        ("chunked", lambda p: payload_start(p, "c") + 5, "tensor c chunk 1 checksum mismatch"),
        ("kv", lambda p: os.path.getsize(p) - 9, "tensor k3 ZELKKV entry checksum mismatch"),
    ],
    ids=["zstd-crc32", "raw-crc32", "zstd-unchecked", "chunk", "kv-entry"],
)
def test_verify_reports_the_first_damaged_payload(capsys, files, name, where, message):
    path = files[name]
    flip(path, where(path))
    assert run(capsys, "verify", path) == (1, "", f"zelkio: {path}: {message}\n")


@pytest.mark.parametrize(
    "command",
    [["info"], ["info", "--json"], ["verify"], ["amend", "FILE", "a=1"]],
    ids=["info", "json", "verify", "amend"],
)
@pytest.mark.parametrize(
    "name, message",
    [
        ("text", "invalid ZELK magic"),
        ("missing", "No such file or directory"),
        ("folder", "not a regular file"),
        ("fifo", "not a regular file"),  # refused up front: opening it for reading would wait for a writer
    ],
)
def test_unreadable_files(capsys, files, tmp_path, command, name, message):
    os.mkfifo(tmp_path / "fifo")
    special = {"missing": tmp_path / "missing.zelk", "folder": tmp_path, "fifo": tmp_path / "fifo"}
    path = str(special[name]) if name in special else files[name]
    argv = [path if arg == "FILE" else arg for arg in command] + ([] if "FILE" in command else [path])
    assert run(capsys, *argv) == (1, "", f"zelkio: {path}: {message}\n")
    if name == "text":
        assert Path(path).read_text() == "not a container\n"


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["rev=3", "big=18446744073709551615"], {"rev": 3, "big": 2**64 - 1}),
        (["--text", "rev=3"], {"rev": "3"}),
        (["rev=007", "sign=-", "eq=a=b", "empty="], {"rev": "007", "sign": "-", "eq": "a=b", "empty": ""}),
        (["note=again"], {"note": "again"}),
    ],
    ids=["ints", "text", "not-integers", "replace"],
)
def test_amend_keeps_earlier_amendments(capsys, files, argv, expected):
    path = files["model"]
    status, out, err = run(capsys, "amend", path, *argv)
    keys = list(dict.fromkeys(["layers", "note", *expected]))
    assert (status, out, err) == (0, f"{path}: amendment generation 3 sets {', '.join(expected)}\n", "")
    metadata, tensors = zelk.load(path)
    assert metadata == {"arch": "tiny", "layers": 3, "note": "fine-tuned", **expected}
    _, out, _ = run(capsys, "info", "--json", path)
    assert json.loads(out)["amendment"] == {"generation": 3, "keys": keys}


@pytest.mark.parametrize(
    "argv, message",
    [
        # an OSError of the native writer: its reason without "[Errno 2]"
        (["convert", "FILE", "missing/out.safetensors"], "OUT: failed to create file: No such file or directory"),
        # a message that names the file already is not given the file again
        (
            ["convert", "FILE", "out/", "--keep-shards"],
            "keep_shards applies to sharded safetensors models, not to a ZELK file",
        ),
    ],
    ids=["os-error", "named"],
)
def test_a_failure_line_names_the_file_once(capsys, files, tmp_path, argv, message):
    path = files["model"]
    argv = [path if arg == "FILE" else str(tmp_path / arg) if "/" in arg else arg for arg in argv]
    status, out, err = run(capsys, *argv)
    assert (status, out) == (1, "")
    assert err == f"zelkio: {path}: {message.replace('OUT', argv[2])}\n"


def test_amend_refuses_layout_keys(capsys, files):
    path = files["model"]
    before = Path(path).read_bytes()
    assert run(capsys, "amend", path, "general.alignment=64") == (
        1,
        "",
        f"zelkio: {path}: ZELK footer overlay cannot override structural key: general.alignment\n",
    )
    assert Path(path).read_bytes() == before


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], "the following arguments are required: COMMAND"),
        (["show", "FILE"], "invalid choice: 'show'"),
        (["info"], "the following arguments are required: FILE"),
        (["amend", "FILE"], "the following arguments are required: KEY=VALUE"),
        (["amend", "FILE", "novalue"], "'novalue' is not KEY=VALUE"),
        (["amend", "FILE", "=3"], "'=3' is not KEY=VALUE"),
        (["amend", "FILE", "a=1", "n=-1"], "n: -1 is outside the integers a file can hold"),
        (["amend", "FILE", "n=18446744073709551616"], "n: 18446744073709551616 is outside"),
        (["bench", "--rounds", "0", "FILE"], "argument --rounds: 0 is out of range: --rounds takes at least 1"),
        # a mistyped option is told with the usage of the command it was given to
        (["info", "--jsn", "FILE"], "usage: zelkio info [-h]"),
        (["repair", "FILE", "--forse"], "zelkio repair: error: unrecognized arguments: --forse"),
    ],
)
def test_argument_errors(capsys, files, argv, message):
    path = files["model"]
    before = Path(path).read_bytes()
    with pytest.raises(SystemExit) as exit_:
        cli.main([path if arg == "FILE" else arg for arg in argv])
    out, err = capsys.readouterr()
    assert exit_.value.code == 2 and out == ""
    assert err.startswith("usage: zelkio") and message in err
    assert Path(path).read_bytes() == before


def test_module_entry_point(files):
    """`python -m zelkio` runs the same command line and passes its status on, without a traceback."""
    path = files["model"]
    flip(path, payload_start(path, "noise"))
    env = {**os.environ, "PYTHONPATH": str(Path(cpp.__file__).parent.parent)}
    result = subprocess.run(
        [sys.executable, "-m", "zelkio", "verify", path], env=env, capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        "",
        f"zelkio: {path}: tensor noise payload checksum mismatch\n",
    )


def test_info_segments_and_experts(capsys, tmp_path):
    path = tmp_path / "moe.zelk"
    tensors = [tensor(f"e{i}", [2], "U8", payload_offset=2 * i) for i in range(4)]
    directories = segment(segment_id=1, kind=2) + segment(segment_id=2, kind=2)
    directories += b"".join(moe(tensor_id=i, layer_id=i // 2, expert_id=i % 2, segment_id=1 + i // 2) for i in range(3))
    path.write_bytes(container(tensors, directory_keys(segments=2, moe=3), directories, bytes(8)))
    _, out, _ = run(capsys, "info", path)
    assert "  segments       2 (kind 2 x2)" in out.splitlines()
    assert "  MoE experts    3 experts in 2 layers (3 tensors)" in out.splitlines()
    _, out, _ = run(capsys, "info", "--json", path)
    summary = json.loads(out)
    assert [s["segment_id"] for s in summary["segments"]] == [1, 2]
    assert [(e["tensor_name"], e["layer_id"], e["expert_id"]) for e in summary["moe_experts"]] == [
        ("e0", 0, 0),
        ("e1", 0, 1),
        ("e2", 1, 0),
    ]


def test_version(capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(["--version"])
    assert exit_.value.code == 0
    assert capsys.readouterr().out == f"zelkio {zelkio.__version__}\n"


def test_verify_several_files_reports_each(capsys, files, tmp_path):
    flip(files["plain"], payload_start(files["plain"], "zeros"))
    missing = tmp_path / "missing.zelk"
    status, out, err = run(capsys, "verify", "--quiet", files["model"], files["plain"], missing, files["kv"])
    assert status == 1
    assert [line.split(": OK, ")[0] for line in out.splitlines()] == [files["model"], files["kv"]]
    assert err.splitlines() == [
        f"zelkio: {files['plain']}: tensor zeros: ZELK ZSTD payload decompression failed: Unknown frame descriptor",
        f"zelkio: {missing}: No such file or directory",
    ]


def test_verify_json_gives_every_file_its_result(capsys, files, tmp_path):
    flip(files["plain"], payload_start(files["plain"], "zeros"))
    missing = tmp_path / "missing.zelk"
    status, out, err = run(capsys, "verify", "--json", files["model"], files["plain"], missing, files["kv"])
    assert (status, err) == (1, "")
    results = json.loads(out)
    for result in results:
        assert result.pop("seconds", 0) >= 0
    assert results == [
        {
            "path": files["model"],
            "ok": True,
            "format": "zelk",
            "count": 3,
            "logical_bytes": 64 * 256 * 4 + 3000 + 48,
            "stored_bytes": sum(record.stored_nbytes for record in records(files["model"])[1].values()),
            "without_checksum": 0,
            "header_digest": True,
            "notes": [],
        },
        {
            "path": files["plain"],
            "ok": False,
            "error": f"{files['plain']}: tensor zeros: ZELK ZSTD payload decompression failed: Unknown frame descriptor",
        },
        {"path": str(missing), "ok": False, "error": f"{missing}: No such file or directory"},
        {
            "path": files["kv"],
            "ok": True,
            "format": "zelkkv",
            "count": 2,
            "logical_bytes": len(KV_DATA[0]) + len(KV_DATA[1]),
            "stored_bytes": len(KV_DATA[0]) + len(KV_DATA[1]),
            "without_checksum": 1,
            "header_digest": None,
            "notes": ["no directory digest"],  # written by cpp.write_kv_file
        },
    ]


@pytest.mark.parametrize(
    "name, message",
    [
        ("model", None),
        ("plain", "1 tensor without checksum (--strict)"),
        ("kv", "1 entry without checksum (--strict)"),
    ],
)
def test_verify_strict_wants_every_checksum(capsys, files, name, message):
    status, out, err = run(capsys, "verify", "--strict", files[name])
    if message is None:
        assert (status, err) == (0, "") and out.startswith(f"{files[name]}: OK, ")
    else:
        assert (status, out, err) == (1, "", f"zelkio: {files[name]}: {message}\n")


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["--json", "n=-3", "x=1.5", "rows=[[1],[2,3]]"], {"n": -3, "x": 1.5, "rows": [[1], [2, 3]]}),
        (["--json", "n=null"], "n: null has no metadata type"),
        (["--json", 'mixed=[1,"a"]'], "a list mixes int and str items"),
        (
            ["--json", "layers=12", "ok=true", 'tags=["a","b"]', "ids=[1,2]"],
            {"layers": 12, "ok": True, "tags": ["a", "b"], "ids": [1, 2]},
        ),
        (["--json", 'rope={"type": "linear", "factor": 2}'], {"rope": '{"type":"linear","factor":2}'}),
        (["--json", 'name="x"'], {"name": "x"}),
    ],
    ids=["signed-float-nested", "null", "mixed-list", "values", "object-as-text", "string"],
)
def test_amend_json_values(capsys, files, argv, expected):
    path = files["model"]
    before = Path(path).read_bytes()
    if isinstance(expected, str):
        with pytest.raises(SystemExit) as exit_:
            cli.main(["amend", path, *argv])
        assert exit_.value.code == 2 and expected in capsys.readouterr().err
        assert Path(path).read_bytes() == before
        return
    status, _, err = run(capsys, "amend", path, *argv)
    assert (status, err) == (0, "")
    assert zelk.load(path)[0] == {"arch": "tiny", "layers": 3, "note": "fine-tuned", **expected}


@pytest.mark.parametrize(
    "argv, status, metadata, message",
    [
        (["--unset", "note"], 0, {"arch": "tiny", "layers": 3}, "amendment generation 3 drops note"),
        (["--unset", "layers"], 0, {"arch": "tiny", "layers": 2, "note": "fine-tuned"}, "drops layers"),
        (["--unset", "note", "n=4"], 0, {"arch": "tiny", "layers": 3, "n": 4}, "sets n and drops note"),
        (["--unset", "arch"], 1, None, "arch is saved in the file itself, not set by an amendment"),
        (["--unset", "ghost"], 1, None, "ghost is not in the file's metadata"),
    ],
    ids=["amended-key", "overridden-key-back-to-saved", "with-assignment", "saved-key", "unknown-key"],
)
def test_amend_unset(capsys, files, argv, status, metadata, message):
    path = files["model"]
    before = Path(path).read_bytes()
    got_status, out, err = run(capsys, "amend", path, *argv)
    assert got_status == status and message in (out if status == 0 else err)
    if status == 0:
        assert zelk.load(path)[0] == metadata
    else:
        assert Path(path).read_bytes() == before


@pytest.mark.parametrize(
    "command",
    [["amend", "a=1"], ["bench"], ["repair", "--force"], ["sign", "--key", "k.pem", "--cert", "c.pem"]],
    ids=["amend", "bench", "repair", "sign"],
)
def test_commands_of_zelk_files_refuse_kv_caches(capsys, files, command):
    before = Path(files["kv"]).read_bytes()
    assert run(capsys, command[0], files["kv"], *command[1:]) == (
        1,
        "",
        f"zelkio: {files['kv']}: {command[0]} works on ZELK files only; this is a ZELKKV cache\n",
    )
    assert Path(files["kv"]).read_bytes() == before


def test_bench_prints_load_beside_read(capsys, files):
    status, out, err = run(capsys, "bench", "--rounds", "1", files["model"])
    lines = out.splitlines()
    assert (status, err) == (0, "")
    assert (
        lines[0]
        == f"{files['model']}: 68,584 tensor bytes in a {os.path.getsize(files['model']):,}-byte file, best of 1"
    )
    assert lines[1].startswith("  zelkio load ") and lines[2].startswith("  plain read ")
    assert lines[3].startswith("  load / read   ")
