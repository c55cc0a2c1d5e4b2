"""The load engine and the writer run on the process's long-lived threads, not on threads of each
call; progress comes from inside the engine."""

import numpy as np
import pytest

from zelkio import zelk


def test_saves_and_loads_reuse_the_same_threads(run_python, tmp_path):
    # Tensors under the size at which zstd would start threads of its own.
    result = run_python(
        f"""
        import os
        import numpy as np
        from zelkio import zelk

        path = {str(tmp_path / "m.zelk")!r}
        tensors = {{f"t{{i}}": np.arange(200_000, dtype=np.float32) + i for i in range(6)}}

        def threads():
            return sorted(os.listdir("/proc/self/task"))

        def save_and_load():
            zelk.save(path, tensors, workers=3)
            _, back = zelk.load(path, workers=3)
            assert all(np.array_equal(back[name], array) for name, array in tensors.items())

        save_and_load()
        first = threads()
        for _ in range(5):
            save_and_load()
        print(len(first) > 1, threads() == first)
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_a_forked_child_loads_on_threads_of_its_own(run_python, tmp_path):
    # The child inherits the parent's pool but none of its threads.
    result = run_python(
        f"""
        import os, warnings
        import numpy as np
        from zelkio import zelk

        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        path = {str(tmp_path / "m.zelk")!r}
        tensors = {{f"t{{i}}": np.full(100_000, i, np.uint8) for i in range(8)}}
        zelk.save(path, tensors, workers=2)
        zelk.load(path, workers=2)
        child = os.fork()
        if child == 0:
            _, back = zelk.load(path, workers=2)
            zelk.save(path + ".copy", back, workers=2)
            os._exit(0 if all(np.array_equal(back[name], array) for name, array in tensors.items()) else 1)
        print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
    """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"]


@pytest.mark.parametrize(
    ("compress", "checksum"),
    [(False, "crc32"), (False, "sha256"), (False, None), (True, "crc32")],
    ids=["raw-crc32-pieces", "raw-sha256-whole", "raw-unchecked", "zstd"],
)
def test_progress_counts_each_logical_byte_once(tmp_path, compress, checksum):
    # A raw tensor of many blocks is cut into pieces (kept whole with a SHA-256), a compressible
    # one decoded as a frame: each part done adds its own logical bytes.
    tensors = {"big": np.arange(40 << 18, dtype=np.float32) % 7, "small": np.ones(100, np.float64)}
    total = sum(array.nbytes for array in tensors.values())
    zelk.save(tmp_path / "m.zelk", tensors, compress=compress, checksum=checksum)
    steps = []
    _, back = zelk.load(tmp_path / "m.zelk", workers=2, progress=lambda done, of: steps.append((done, of)))
    assert all(np.array_equal(back[name], array) for name, array in tensors.items())
    assert steps[-1] == (total, total)
    assert [done for done, _ in steps] == sorted(done for done, _ in steps)


def test_a_failing_progress_callback_ends_the_load_with_its_error(tmp_path):
    zelk.save(tmp_path / "m.zelk", {f"t{i}": np.full(1 << 20, i, np.uint8) for i in range(4)})

    def progress(done, total):
        raise KeyError("the bar is gone")

    with pytest.raises(KeyError, match="the bar is gone"):
        zelk.load(tmp_path / "m.zelk", workers=2, progress=progress)


def test_a_save_of_large_pieces_shares_compression_threads(run_python, tmp_path):
    # Each piece of 16 MiB or more is one zstd frame made on several threads; the frames of all
    # the workers share one set of them, so a save needs about twice its workers in threads.
    result = run_python(
        f"""
        import os
        import numpy as np
        from zelkio import zelk

        workers = 4
        tensors = {{f"t{{i}}": np.arange(4 << 20, dtype=np.float32) * (i + 1) for i in range(workers)}}
        before, peak = len(os.listdir("/proc/self/task")), 0

        def progress(done, total):
            global peak
            peak = max(peak, len(os.listdir("/proc/self/task")))

        zelk.save({str(tmp_path / "m.zelk")!r}, tensors, workers=workers, progress=progress)
        print(peak - before <= 2 * workers, peak - before)
    """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == "True", result.stdout
