"""Writers on a full disk, writers killed midway and writers aimed at what is not theirs: the file
that stood there stays whole, no temporary outlives the write that made it, a symlink is followed
and kept, and a device or FIFO is never replaced."""

import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zelkio
from zelkio import FormatError, convert, cpp, kv, zelk

PACKAGE_ROOT = os.path.dirname(os.path.dirname(zelk.__file__))


def run_child(code):
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": PACKAGE_ROOT},
    )


FULL_DISK = {
    "save": "zelk.save(PATH, {'big': np.arange(1 << 16, dtype=np.int64)}, compress=False)",
    "amend": "zelk.amend(PATH, {'note': 'x' * 4096})",
}


@pytest.mark.parametrize("writer", FULL_DISK)
def test_a_writer_on_a_full_disk_leaves_the_old_file_whole(tmp_path, writer):
    path = tmp_path / "model.zelk"
    zelk.save(path, {"w": np.arange(100, dtype=np.int32)}, {"note": "old"})
    zelk.amend(path, {"kept": 1})
    before = path.read_bytes()
    limit = len(before) + 1000  # room for neither the new file nor the amendment
    done = run_child(
        "import resource, signal\nimport numpy as np\nfrom zelkio import zelk\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
        f"PATH = {str(path)!r}\n"
        f"try:\n    {FULL_DISK[writer]}\nexcept (OSError, RuntimeError) as error:\n    print(error)\n"
    )
    assert done.returncode == 0 and done.stdout.strip(), done.stderr  # the failure surfaced as an error
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["model.zelk"]


def write_zelk_file(path, tmp_path):
    source = tmp_path / "source.bin"
    source.write_bytes(bytes(range(16)))
    entry = {"name": "w", "logical_dtype": "U8", "shape": [16], "payload_offset": 0}
    cpp.write_file(str(path), [{**entry, "src_filename": str(source), "src_offset": 0}], {}, 32)


def encode_tensors(path, tmp_path):
    source = tmp_path / "source.bin"
    source.write_bytes(bytes(range(16)))
    entry = {"name": "w", "logical_dtype": "U8", "shape": [16], "logical_nbytes": 16, "stored_nbytes": 16}
    cpp.encode_file_tensors(str(path), [{**entry, "src_filename": str(source), "src_offset": 0}], 0, 3, 1.0)


def to_safetensors(path, tmp_path):
    source = tmp_path / "source.zelk"
    zelk.save(source, {"w": np.arange(16, dtype=np.int32)})
    convert.to_safetensors(source, path)


# Each writes a small file at the path it is given; tmp_path holds its sources.
WRITERS = {
    "save": lambda path, tmp_path: zelk.save(path, {"w": np.arange(16, dtype=np.int32)}),
    "kv.save": lambda path, tmp_path: kv.save(path, [{"array": np.arange(16, dtype=np.int32)}]),
    "cpp.write_kv_file": lambda path, tmp_path: cpp.write_kv_file(
        str(path), [{"logical_dtype": "U8", "data": b"abcd", "shape": [4]}], {}, 32
    ),
    "cpp.write_file": write_zelk_file,
    "cpp.encode_file_tensors": encode_tensors,
    "convert": to_safetensors,
}


@pytest.mark.parametrize("writer", WRITERS)
def test_a_symlinked_target_is_followed_and_the_link_kept(tmp_path, writer):
    real = tmp_path / "real" / "out.bin"
    real.parent.mkdir()
    real.write_bytes(b"old")
    os.chmod(real, 0o600)
    link = tmp_path / "link.bin"
    link.symlink_to(os.path.join("real", "out.bin"))  # relative: resolved from the link's folder
    WRITERS[writer](link, tmp_path)
    assert link.is_symlink() and os.readlink(link) == os.path.join("real", "out.bin")
    assert real.read_bytes() not in (b"old", b"")
    assert stat.S_IMODE(real.stat().st_mode) == 0o600  # a private file stays private
    assert os.listdir(real.parent) == ["out.bin"]
    # A dangling link gets the file it names.
    real.unlink()
    WRITERS[writer](link, tmp_path)
    assert link.is_symlink() and real.stat().st_size > 0


@pytest.mark.parametrize("writer", WRITERS)
def test_a_path_with_a_nul_byte_is_refused_not_cut_short(tmp_path, writer):
    # The system would take "out" for the file's name.
    with pytest.raises((OSError, RuntimeError, ValueError), match=r"out\\0\.bin: a path cannot hold a NUL byte|null"):
        WRITERS[writer](tmp_path / "out\0.bin", tmp_path)
    assert not (tmp_path / "out").exists()


def test_readers_and_amend_refuse_a_path_with_a_nul_byte(tmp_path):
    path = tmp_path / "model.zelk"
    zelk.save(path, {"w": np.arange(4)})
    before = path.read_bytes()
    for call in (zelkio.open, lambda nul: zelk.amend(nul, {"k": 1}), zelk.load):
        with pytest.raises((OSError, RuntimeError), match=r"model\.zelk\\0\.old: a path cannot hold a NUL byte"):
            call(f"{path}\0.old")
    assert path.read_bytes() == before


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


def make_device(path):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    # A twin of /dev/full: writing into it fails with ENOSPC, so it is refused before anything is written.
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 7))


NOT_REGULAR = {"fifo": make_fifo, "socket": make_socket, "full-device": make_device}


@pytest.mark.parametrize("kind", NOT_REGULAR)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_device_fifo_or_socket_is_never_replaced(tmp_path, writer, kind):
    target = tmp_path / "target"
    NOT_REGULAR[kind](target)
    before = os.lstat(target)
    link = tmp_path / "link"
    link.symlink_to(target)
    # A writer that opened a FIFO would wait for a reader for ever: one comes after a while, so
    # such a fault fails the test instead of hanging it.
    guard = threading.Timer(10, lambda: os.close(os.open(target, os.O_RDONLY | os.O_NONBLOCK)))
    guard.start()
    try:
        for path in (target, link):
            with pytest.raises((OSError, RuntimeError), match=f"^{path}: not a regular file$"):
                WRITERS[writer](path, tmp_path)
    finally:
        guard.cancel()
    after = os.lstat(target)
    assert (after.st_ino, stat.S_IFMT(after.st_mode)) == (before.st_ino, stat.S_IFMT(before.st_mode))
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".")]


def test_config_files_beside_a_converted_model_never_go_through_a_symlink(tmp_path):
    source = tmp_path / "model.zelk"
    zelk.save(source, {"w": np.arange(4)}, {"config.json": '{"arch": "new"}', "generation_config.json": "{}"})
    out = tmp_path / "out"
    out.mkdir()
    outside = tmp_path / "outside.json"
    (out / "config.json").symlink_to(outside)  # dangling: writing through it would create `outside`
    (out / "generation_config.json").write_text("{}")
    with pytest.raises(FormatError, match="config.json: is a symlink to nothing"):
        convert.to_safetensors(source, out / "model.safetensors")
    assert not outside.exists() and (out / "config.json").is_symlink()
    assert sorted(os.listdir(out)) == ["config.json", "generation_config.json"]
    (out / "config.json").unlink()
    written = convert.to_safetensors(source, out / "model.safetensors")
    assert written == [str(out / "model.safetensors"), str(out / "config.json")]
    assert (out / "config.json").read_text() == '{"arch": "new"}'
    assert sorted(os.listdir(out)) == ["config.json", "generation_config.json", "model.safetensors"]


WRITING_FOREVER = (
    "import numpy as np\nfrom zelkio import _native, convert, cpp, kv, zelk\n"
    "_native.use_anonymous_temporaries({anonymous})\n"
    "tensors = {{f't{{i}}': np.random.default_rng(i).random(1 << 17) for i in range(16)}}\n"
    "{setup}\n"
    "print('writing', flush=True)\n"
    "while True:\n    {write}\n"
)
FOREVER = {
    "save": ("", "zelk.save(PATH, tensors, workers=2)"),
    "kv.save": ("", "kv.save(PATH, [{'array': array} for array in tensors.values()])"),
    "cpp.write_kv_file": (
        "entries = [{'logical_dtype': 'U8', 'data': array.tobytes(), 'shape': [array.nbytes]} "
        "for array in tensors.values()]",
        "cpp.write_kv_file(PATH, entries, {}, 32)",
    ),
    "convert": (
        "zelk.save(PATH + '.src.zelk', tensors, compress=False)",
        "convert.to_safetensors(PATH + '.src.zelk', PATH)",
    ),
}
KILLED = [
    pytest.param(writer, anonymous, id=f"{writer}-{'anonymous' if anonymous else 'named'}")
    for writer in FOREVER
    for anonymous in (True, False)
    if anonymous or not writer.startswith("cpp.")  # the named kind is switched in _native's writers
]


@pytest.mark.parametrize("writer, anonymous", KILLED)
def test_writers_killed_midway_leave_no_temporary_behind(tmp_path, writer, anonymous):
    path = str(tmp_path / "out.bin")
    setup, write = FOREVER[writer]
    code = WRITING_FOREVER.format(
        anonymous=anonymous, setup=setup.replace("PATH", repr(path)), write=write.replace("PATH", repr(path))
    )
    rng = np.random.default_rng(1)
    before = None
    for _ in range(2):
        child = subprocess.Popen(
            [sys.executable, "-c", code], stdout=subprocess.PIPE, env={**os.environ, "PYTHONPATH": PACKAGE_ROOT}
        )
        assert child.stdout.readline() == b"writing\n"
        time.sleep(float(rng.uniform(0.05, 0.5)))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        if os.path.exists(path):
            before = before or os.path.getsize(path)
            assert os.path.getsize(path) == before  # the file at the path is always a whole one
    # Whatever the kills left is gone once the next write of that file has run.
    kv.save(path, [{"array": np.arange(4)}])
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".")]
