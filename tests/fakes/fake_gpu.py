"""Python side of the fake GPU runtimes built from fake_gpu.c.

`FakeGpu(path)` opens a fake runtime library through ctypes. Opened by the same path the module
loaded it from, it is the same loaded library, so the counters and knobs below are the ones the
module's calls see. Entry names are the exported ones: "cudaMemcpy" for the CUDA fakes,
"hipMemcpy" for the HIP fake.
"""

import ctypes


class FakeGpu:
    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.fake_calls.restype = ctypes.c_long
        self.lib.fake_calls.argtypes = [ctypes.c_char_p]
        self.lib.fake_fail.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_long]
        self.lib.fake_delay_us.argtypes = [ctypes.c_char_p, ctypes.c_long]

    def calls(self, entry):
        """How many times `entry` was called since load (or since reset())."""
        count = self.lib.fake_calls(entry.encode())
        if count < 0:
            raise KeyError(entry)
        return count

    def fail(self, entry, code, after=0):
        """After `after` more successful calls, `entry` returns `code` without doing its work
        (code 0 restores it)."""
        if self.lib.fake_fail(entry.encode(), code, after) != 0:
            raise KeyError(entry)

    def delay(self, entry, seconds):
        """Makes every call of `entry` sleep `seconds` first (an asynchronous copy on a stream
        sleeps on the stream, after the call has returned)."""
        if self.lib.fake_delay_us(entry.encode(), int(seconds * 1e6)) != 0:
            raise KeyError(entry)

    def set_driver_version(self, version):
        self.lib.fake_set_driver_version(version)

    def set_attribute_value(self, value):
        """The value every device-attribute query reports (default 1)."""
        self.lib.fake_set_attribute_value(value)

    def last_device(self):
        """The device of the last set-device call, -1 if none."""
        return self.lib.fake_last_device()

    def last_memcpy_kind(self):
        return self.lib.fake_last_memcpy_kind()

    def last_attribute(self):
        return self.lib.fake_last_attribute()

    def live_streams(self):
        """Streams created and not yet destroyed."""
        return self.lib.fake_live_streams()

    def live_events(self):
        """Events created and not yet destroyed."""
        return self.lib.fake_live_events()

    def reset(self):
        """Zeroes the counters and restores every knob (driver version 12000, attribute 1)."""
        self.lib.fake_reset()
