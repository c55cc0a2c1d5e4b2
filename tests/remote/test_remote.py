"""Loads from s3:// and http(s):// locations: byte-exact against the local load, only the ranges a
slice needs, every fault of the network either mended by retries or reported with the object, the
range and the status, clear errors for wrong keys and missing objects, nothing left behind."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import zelkio
from s3_store import ACCESS_KEY, PUBLIC_BUCKET, SECRET_KEY
from zelkio import _native, _remote

# Small chunks and few connections: the test objects are a few MB, so loads still make many requests.
SMALL = {"chunk_bytes": 256 * 1024, "concurrency": 4}
FAST_RETRIES = {**SMALL, "retries": 4, "low_speed_seconds": 1, "connect_timeout": 5}

VARIANTS = {
    "raw": {"compress": False, "checksum": None},
    "raw-crc32": {"compress": False},
    "raw-sha256": {"compress": False, "checksum": "sha256"},
    "zstd-shuffled-sha256": {"shuffle": True, "checksum": "sha256"},
    "chunked-zstd": {"chunk_bytes": 300 * 1024},
    "chunked-raw-crc32": {"compress": False, "chunk_bytes": 300 * 1024},
}


def _tensors():
    rng = np.random.default_rng(7)
    return {
        "embed": rng.standard_normal((512, 768)).astype(np.float32),  # 1.5 MB: several chunks
        "smooth": np.repeat(np.arange(4096, dtype=np.float32), 64).reshape(1024, 256),  # compresses
        "bias": np.arange(33, dtype=np.int64),
        "scale": np.float16(3.5) * np.ones(7, np.float16),
        "empty": np.zeros((0, 4), np.float32),
    }


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """variant -> (local path, bytes) of one set of tensors saved each way."""
    root = tmp_path_factory.mktemp("remote-models")
    out = {}
    for variant, options in VARIANTS.items():
        path = root / f"{variant}.zelk"
        zelkio.save(path, _tensors(), {"name": variant}, **options)
        out[variant] = (path, path.read_bytes())
    return out


def _assert_same(loaded, expected):
    assert list(loaded) == list(expected)
    for name, value in expected.items():
        assert loaded[name].dtype == value.dtype and loaded[name].shape == value.shape, name
        assert np.array_equal(loaded[name], value), name


@pytest.mark.parametrize("server", ["range_server", "nginx"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_http_load_equals_the_local_load(request, server, models, variant):
    path, data = models[variant]
    url = request.getfixturevalue(server).put(f"equal/{variant}.zelk", data)
    local_metadata, local = zelkio.load(path)
    metadata, tensors = zelkio.load(url, storage_options=SMALL)
    assert metadata == local_metadata
    _assert_same(tensors, local)


@pytest.mark.parametrize("variant", ["raw-crc32", "zstd-shuffled-sha256", "chunked-zstd"])
def test_s3_load_equals_the_local_load(s3_store, models, variant):
    path, data = models[variant]
    location = s3_store.put(f"equal/{variant}.zelk", data)
    local_metadata, local = zelkio.load(path)
    metadata, tensors = zelkio.load(location, storage_options=s3_store.options(**SMALL))
    assert metadata == local_metadata
    _assert_same(tensors, local)
    # The torch front end reads through the same engine.
    torch = pytest.importorskip("torch")
    from zelkio import torch as zelkio_torch

    loaded = zelkio_torch.load_file(location, storage_options=s3_store.options())
    for name, value in local.items():
        assert torch.equal(loaded[name], torch.from_numpy(value)), name


def test_s3_settings_from_the_environment_and_a_public_bucket(s3_store, models, monkeypatch):
    _, data = models["chunked-zstd"]
    location = s3_store.put("env/model.zelk", data)
    for name, value in {
        "AWS_ACCESS_KEY_ID": ACCESS_KEY,
        "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
        "AWS_ENDPOINT_URL": "http://192.0.2.1:9",  # overridden by the S3-specific variable
        "AWS_ENDPOINT_URL_S3": s3_store.endpoint,
        "AWS_REGION": "us-east-1",
        "AWS_CONFIG_FILE": os.devnull,
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
    }.items():
        monkeypatch.setenv(name, value)
    _assert_same(zelkio.load(location)[1], zelkio.load(models["chunked-zstd"][0])[1])
    public = s3_store.put("model.zelk", data, bucket=PUBLIC_BUCKET)
    _assert_same(zelkio.load(public, storage_options={"anonymous": True})[1], zelkio.load(location)[1])


def test_slices_read_only_their_ranges(range_server, models):
    path, data = models["raw"]
    url = range_server.put("slice/raw.zelk", data)
    with zelkio.open(url, storage_options=SMALL) as reader, zelkio.open(path) as local:
        record = reader.file.record("embed")
        row_bytes = record.logical_nbytes // 512
        range_server.reset()
        part = reader.get_slice("embed")[100:300, 5:9]
        assert np.array_equal(part, local.get_slice("embed")[100:300, 5:9])
    first = reader.file.data_start + record.payload_offset + 100 * row_bytes
    asked = [tuple(map(int, header.removeprefix("bytes=").split("-"))) for _, header, _ in range_server.log]
    assert asked[0][0] == first and asked[-1][1] == first + 200 * row_bytes - 1
    assert sum(last - start + 1 for start, last in asked) == 200 * row_bytes
    assert len(asked) == -(-200 * row_bytes // SMALL["chunk_bytes"])


# (faults met by the load's reads in turn, settings, the message a failure names or None)
FAULTS = {
    "dropped connection": (["drop", "drop"], {}, None),
    "body cut short": (["short"], {}, None),
    "stalled body": (["stall"], {}, None),
    "SlowDown twice": (["slowdown", "slowdown"], {}, None),
    "500 then success": (["500"], {}, None),
    "429": (["429"], {}, None),
    "RequestTimeout": (["timeout"], {}, None),
    "200 to a ranged GET": (["whole"], {}, "answered a ranged GET with the whole object (HTTP 200)"),
    "object replaced mid-load": (["replace"], {}, "HTTP 412 PreconditionFailed: the object changed during the load"),
    "wrong Content-Range": (["wrong-range"], {}, "HTTP 206 with Content-Range 'bytes "),
    "403 is final": (["403"], {}, "HTTP 403 AccessDenied"),
    "404 is final": (["404"], {}, "HTTP 404 NoSuchKey"),
    # One request at a time, so that one range meets every fault.
    "retries run out": (["500"] * 5, {"retries": 2, "concurrency": 1}, "HTTP 500 InternalError (3 attempts)"),
    "deadline runs out": (["slowdown"] * 50, {"retries": 50, "deadline": 1.5, "concurrency": 1}, "HTTP 503 SlowDown ("),
    "deadline cuts a stalled body": (["stall"], {"deadline": 1, "low_speed_seconds": 30}, "deadline of 1 s has passed"),
}


@pytest.mark.parametrize("injected, settings, failure", FAULTS.values(), ids=FAULTS)
def test_each_fault_is_retried_or_reported(faults, models, injected, settings, failure):
    path, data = models["chunked-raw-crc32"]
    url = faults.put("faults/model.zelk", data)
    expected = zelkio.load(path)[1]
    with zelkio.open(url, storage_options={**FAST_RETRIES, **settings}) as reader:
        faults.reset(injected)
        if failure is None:
            _assert_same(reader.get_tensors(), expected)
            assert not faults.faults  # every fault was met, and mended
            return
        with pytest.raises(OSError) as raised:
            reader.get_tensors()
    message = raised.value.strerror
    assert raised.value.filename == url and message.startswith("GET bytes=") and failure in message
    if "(" not in failure:
        # A failure without a count of attempts was a final answer, never asked again.
        failed_range = message.removeprefix("GET ").split(":")[0]
        assert [header for _, header, _ in faults.log].count(failed_range) == 1


# A tensor fetched in many windows, and one sharing its window with others.
@pytest.mark.parametrize("tensor", ["embed", "bias"])
@pytest.mark.parametrize("variant", ["raw-crc32", "raw-sha256"])
def test_damaged_bytes_fail_their_checksum(faults, models, variant, tensor):
    path, data = models[variant]
    with zelkio.open(path) as local:
        record = local.file.record(tensor)
        at = local.file.data_start + record.payload_offset + record.stored_nbytes // 2
    damaged = bytearray(data)
    damaged[at] ^= 0x40
    url = faults.put(f"damaged/{variant}-{tensor}.zelk", bytes(damaged))
    with pytest.raises(zelkio.ChecksumError, match=f"{url}: tensor {tensor} payload checksum mismatch"):
        zelkio.load(url, storage_options=SMALL)


# (variant, whether tensors are made, whether the load holds no buffer at all)
BUFFERS = [
    ("raw-crc32", True, True),  # straight into the tensors
    ("raw-sha256", True, True),
    ("raw-sha256", False, False),  # only verified: read to be hashed in order
    ("chunked-zstd", True, False),
    ("zstd-shuffled-sha256", True, False),
]


@pytest.mark.parametrize("variant, into_tensors, none", BUFFERS)
def test_host_buffers_stay_within_concurrency_times_chunk(faults, models, variant, into_tensors, none):
    url = faults.put(f"buffers/{variant}.zelk", models[variant][1])
    with zelkio.open(url, storage_options=SMALL) as reader:
        if into_tensors:
            _assert_same(reader.get_tensors(), zelkio.load(models[variant][0])[1])
        else:
            reader.file.verify()
    held = _native.last_remote_load_buffer_bytes()
    assert held == 0 if none else 0 < held <= SMALL["concurrency"] * SMALL["chunk_bytes"]


def test_wrong_keys_and_missing_objects_are_named(s3_store, models):
    location = s3_store.put("errors/model.zelk", models["raw"][1])
    cases = [
        (location, {"secret_access_key": "not-the-secret"}, PermissionError, "HTTP 403 SignatureDoesNotMatch"),
        (location, {"access_key_id": "NOSUCHKEY"}, PermissionError, "HTTP 403 InvalidAccessKeyId"),
        (location, {"anonymous": True}, PermissionError, "HTTP 403 AccessDenied"),
        ("s3://models/errors/absent.zelk", {}, FileNotFoundError, "HTTP 404 NoSuchKey"),
        ("s3://no-such-bucket/model.zelk", {}, FileNotFoundError, "HTTP 404 NoSuchBucket"),
    ]
    for where, settings, kind, status in cases:
        with pytest.raises(kind) as raised:
            zelkio.load(where, storage_options=s3_store.options(**settings))
        assert raised.value.filename == where and raised.value.strerror == f"GET bytes=0-0: {status}"
        assert SECRET_KEY not in str(raised.value) and "not-the-secret" not in str(raised.value)


def test_secrets_stay_out_of_names_and_repr(faults, models):
    faults.bearer_token = "s3cr3t-token"
    url = faults.put("secret/model.zelk", models["raw"][1])
    with pytest.raises(OSError, match="HTTP 401"):
        zelkio.load(url)
    presigned = url.replace("http://", "http://user:password@") + "?X-Amz-Signature=abcdef"
    with zelkio.open(presigned, storage_options={"bearer_token": "s3cr3t-token"}) as reader:
        assert reader.path == url
        shown = repr(reader.file._remote) + reader.path
    for secret in ("s3cr3t-token", "password", "abcdef"):
        assert secret not in shown


def test_a_redirect_to_another_host_gets_no_credentials(faults, models):
    faults.put("model.zelk", models["chunked-zstd"][1])
    moved = faults.url("moved/model.zelk")
    _, tensors = zelkio.load(moved, storage_options={**SMALL, "bearer_token": "for-the-first-host"})
    _assert_same(tensors, zelkio.load(models["chunked-zstd"][0])[1])
    assert faults.authorized == ["moved/model.zelk"]
    assert len(faults.log) > 2


def test_remote_loads_leave_nothing_behind(faults, tmp_path):
    zelkio.save(tmp_path / "small.zelk", {"w": np.arange(1000, dtype=np.float32)})
    url = faults.put("leak/small.zelk", (tmp_path / "small.zelk").read_bytes())

    def held():
        return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))

    def settled(limit):
        """The descriptors and threads of this process (the server's among them) once the server's
        threads of closed connections have ended, or after 10 s."""
        deadline = time.monotonic() + 10
        while (now := held()) > limit and time.monotonic() < deadline:
            time.sleep(0.05)
        return now

    zelkio.load(url)
    before = held()
    for _ in range(100):
        zelkio.load(url)
    after = settled(before)
    assert after[0] <= before[0] and after[1] <= before[1]


def test_command_line_verify_and_info_read_urls(faults, models):
    url = faults.put("cli/model.zelk", models["zstd-shuffled-sha256"][1])
    env = {**os.environ, "ZELKIO_CHUNK_BYTES": str(SMALL["chunk_bytes"])}
    run = [sys.executable, "-m", "zelkio"]
    verified = subprocess.run([*run, "verify", "--quiet", url], capture_output=True, text=True, env=env, timeout=120)
    assert verified.returncode == 0, verified.stderr
    assert verified.stdout.startswith(f"{url}: OK, 5 tensors")
    info = subprocess.run([*run, "info", "--json", url], capture_output=True, text=True, env=env, timeout=120)
    assert info.returncode == 0, info.stderr
    assert '"name": "zstd-shuffled-sha256"' in info.stdout
    missing = subprocess.run(
        [*run, "verify", faults.url("cli/absent.zelk")], capture_output=True, text=True, timeout=120
    )
    assert missing.returncode == 1 and "Traceback" not in missing.stderr
    assert "cli/absent.zelk: GET bytes=0-0: HTTP 404 NoSuchKey" in missing.stderr


def test_command_line_storage_options(faults, models, tmp_path):
    faults.bearer_token = "cli-token"
    url = faults.put("cli-options/model.zelk", models["raw-crc32"][1])
    given = ["--storage-option", "bearer_token=cli-token", "--storage-option", f"chunk_bytes={SMALL['chunk_bytes']}"]
    # (arguments, exit status, what the output holds)
    cases = [
        (["verify", "--quiet", url], 1, "HTTP 401"),
        (["verify", "--quiet", *given, url], 0, f"{url}: OK, 5 tensors"),
        (["info", *given, url], 0, '"raw-crc32"'),
        (["convert", "--quiet", *given, url, str(tmp_path / "copy.zelk")], 0, "copy.zelk: 5 tensors"),
        (["info", "--storage-option", "secret_key=hunter2", url], 2, "--storage-option: unknown key 'secret_key'"),
        (["verify", "--storage-option", "hunter2", url], 2, "--storage-option: expected KEY=VALUE"),
        (["info", "--storage-option", "region=x", str(models["raw"][0])], 2, "s3:// and http(s):// locations only"),
        (["info", "--storage-option", "concurrency=hunter2", url], 2, "concurrency must be a number"),
        (["verify", "--storage-option", "retries=-1", url], 2, "retries must be from 0 to 4294967295"),
        (["convert", "--storage-option", "deadline=nan", url, "out.zelk"], 2, "deadline must be a finite number"),
    ]
    for arguments, status, shown in cases:
        done = subprocess.run([sys.executable, "-m", "zelkio", *arguments], capture_output=True, text=True, timeout=120)
        output = done.stdout + done.stderr
        assert done.returncode == status and shown in output, (arguments, output)
        assert "Traceback" not in output and "hunter2" not in output and "cli-token" not in output
        assert status != 2 or done.stderr.startswith(f"usage: zelkio {arguments[0]} "), output
    _assert_same(zelkio.load(tmp_path / "copy.zelk")[1], zelkio.load(models["raw-crc32"][0])[1])


def test_convert_reads_a_remote_zelk_source(faults, models, tmp_path):
    from zelkio import convert

    path, data = models["chunked-zstd"]
    url = faults.put("convert/model.zelk", data)
    convert.convert(url, tmp_path / "copy.zelk", level=0)
    _assert_same(zelkio.load(tmp_path / "copy.zelk")[1], zelkio.load(path)[1])
    convert.convert(url, tmp_path / "copy.safetensors")
    safetensors_numpy = pytest.importorskip("safetensors.numpy")
    expected = {name: value for name, value in zelkio.load(path)[1].items()}
    loaded = safetensors_numpy.load_file(str(tmp_path / "copy.safetensors"))
    assert {name: value.tobytes() for name, value in loaded.items()} == {
        name: value.tobytes() for name, value in expected.items()
    }
    not_zelk = faults.put("convert/model.safetensors", (tmp_path / "copy.safetensors").read_bytes())
    with pytest.raises(zelkio.FormatError, match="convert reads s3:// and http\\(s\\):// sources in ZELK only"):
        convert.convert(not_zelk, tmp_path / "other.zelk")


def _write(path, text):
    path.write_text(text)
    return str(path)


# What the files of the test below give when nothing else does.
FROM_FILES = {
    "access_key": "FILEKEY",
    "secret_key": "FILESECRET",
    "region": "eu-central-1",
    "endpoint_url": "http://r2",
}
SETTINGS = {
    "call wins over the environment": (
        {"region": "eu-west-1", "concurrency": "8"},
        {"AWS_REGION": "us-west-2", "ZELKIO_CONCURRENCY": "4"},
        {**FROM_FILES, "region": "eu-west-1", "concurrency": 8},
    ),
    "ZELKIO_ settings, AWS_DEFAULT_REGION": (
        {},
        {"ZELKIO_CHUNK_BYTES": "1048576", "ZELKIO_DEADLINE": "2.5", "AWS_DEFAULT_REGION": "ap-south-1"},
        {**FROM_FILES, "chunk_bytes": 1048576, "deadline": 2.5, "region": "ap-south-1"},
    ),
    "AWS_ENDPOINT_URL_S3 over AWS_ENDPOINT_URL; keys and token from the environment": (
        {},
        {
            "AWS_ENDPOINT_URL": "http://general",
            "AWS_ENDPOINT_URL_S3": "http://s3-only",
            "AWS_ACCESS_KEY_ID": "AK",
            "AWS_SECRET_ACCESS_KEY": "SK",
            "AWS_SESSION_TOKEN": "TOKEN",
        },
        {"region": "eu-central-1", "endpoint_url": "http://s3-only", "access_key": "AK", "secret_key": "SK"}
        | {"session_token": "TOKEN"},
    ),
    "the default profile from the files": ({}, {}, FROM_FILES),
    "a named profile's keys win over the environment's": (
        {"profile": "other"},
        {"AWS_ACCESS_KEY_ID": "ENVKEY", "AWS_SECRET_ACCESS_KEY": "ENVSECRET"},
        {"access_key": "OTHERKEY", "secret_key": "OTHERSECRET", "region": "auto"},
    ),
    "anonymous sends no keys": (
        {"anonymous": True},
        {"AWS_ACCESS_KEY_ID": "ENVKEY", "AWS_SECRET_ACCESS_KEY": "ENVSECRET"},
        {"region": "eu-central-1", "endpoint_url": "http://r2"},
    ),
}


@pytest.mark.parametrize("given, environment, expected", SETTINGS.values(), ids=SETTINGS)
def test_settings_are_resolved_in_order(tmp_path, monkeypatch, given, environment, expected):
    for name in list(os.environ):
        if name.startswith(("AWS_", "ZELKIO_")):
            monkeypatch.delenv(name)
    credentials = "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
    credentials += "[other]\naws_access_key_id = OTHERKEY\naws_secret_access_key = OTHERSECRET\n"
    config = "[default]\nregion = eu-central-1\nendpoint_url = http://r2\n[profile other]\nregion = auto\n"
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", _write(tmp_path / "credentials", credentials))
    monkeypatch.setenv("AWS_CONFIG_FILE", _write(tmp_path / "config", config))
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert _remote.settings("s3://bucket/key", given) == expected


@pytest.mark.parametrize(
    "location, given, message",
    [
        ("s3://b/k", {"endpoint": "x"}, "unknown storage option 'endpoint'"),
        ("s3://b/k", {"concurrency": "many"}, "storage option concurrency must be a number"),
        ("s3://b/k", {"concurrency": -1}, "storage option concurrency must be from 0 to 4294967295, not -1"),
        ("http://h/k", {"retries": 2**32}, "storage option retries must be from 0 to 4294967295, not 4294967296"),
        ("s3://b/k", {"deadline": "nan"}, "storage option deadline must be a finite number of seconds, at least 0"),
        ("http://h/k", {"connect_timeout": "1e999"}, "connect_timeout must be a finite number of seconds, at least 0"),
        ("s3://b/k", {"profile": "absent"}, "AWS profile 'absent' is in neither"),
        ("s3://bucket", {"anonymous": True}, "an s3:// location names a bucket and a key"),
        ("s3://b/k", {"anonymous": True, "endpoint_url": "ftp://x"}, "endpoint_url ftp://x is not an http(s) address"),
    ],
    ids=[
        "unknown option",
        "not a number",
        "negative",
        "wider than held",
        "deadline not a number",
        "timeout infinite",
        "absent profile",
        "no key",
        "endpoint scheme",
    ],
)
def test_settings_that_cannot_work_are_refused(location, given, message, monkeypatch, tmp_path):
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", os.devnull)
    monkeypatch.setenv("AWS_CONFIG_FILE", os.devnull)
    with pytest.raises(ValueError, match=re.escape(message)):
        zelkio.open(location, storage_options=given)
