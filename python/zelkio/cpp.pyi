"""
zelkio native core: container formats, payload codecs, GPU runtime access and file readers
"""

from __future__ import annotations

import collections.abc
import typing

__all__: list[str] = [
    "append_footer_overlay_file",
    "close_gds",
    "cpp_metrics",
    "cpu_free",
    "cpu_malloc",
    "cufile_version",
    "decode_chunks_fd",
    "decode_kv_entry_fd",
    "decode_payload_fd",
    "dstorage_file_handle",
    "dstorage_stream_reader",
    "encode_file_tensors",
    "gds_device_buffer",
    "gds_file_handle",
    "gds_file_reader",
    "get_alignment_size",
    "get_cpp_metrics",
    "get_device_pci_bus",
    "get_gil_release",
    "gpu_free",
    "gpu_malloc",
    "init_dstorage",
    "init_gds",
    "is_cuda_found",
    "is_cufile_found",
    "is_gds_supported",
    "is_hip_found",
    "load_library_functions",
    "memcpy_h2d_async",
    "nogds_file_reader",
    "parse_kv_fd",
    "parse_metadata_buffer",
    "parse_metadata_fd",
    "payload_crc32_fd",
    "payload_sha256_fd",
    "read_buffer",
    "set_debug_log",
    "set_gil_release",
    "set_numa_node",
    "verify_x509_signature",
    "write_file",
    "write_kv_file",
]

class dstorage_file_handle:
    def __init__(self) -> None: ...
    def close(self) -> None: ...
    def open(self, arg0: str) -> bool: ...

class dstorage_stream_reader:
    def __init__(self) -> None: ...
    def close(self) -> None: ...
    def is_ready(self) -> bool: ...
    def last_hresult(self) -> int: ...
    def read_to_cuda(
        self,
        fh: dstorage_file_handle,
        dst_cuda_ptr: typing.SupportsInt | typing.SupportsIndex,
        file_offset: typing.SupportsInt | typing.SupportsIndex,
        total_bytes: typing.SupportsInt | typing.SupportsIndex,
    ) -> int: ...

class gds_device_buffer:
    def __init__(
        self,
        arg0: typing.SupportsInt | typing.SupportsIndex,
        arg1: typing.SupportsInt | typing.SupportsIndex,
        arg2: bool,
    ) -> None: ...
    def cufile_deregister(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int: ...
    def cufile_register(
        self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex
    ) -> int: ...
    def get_base_address(self) -> int: ...
    def get_length(self) -> int: ...
    def memmove(
        self,
        arg0: typing.SupportsInt | typing.SupportsIndex,
        arg1: typing.SupportsInt | typing.SupportsIndex,
        arg2: gds_device_buffer,
        arg3: typing.SupportsInt | typing.SupportsIndex,
    ) -> int: ...

class nogds_file_reader:
    def __init__(
        self,
        arg0: bool,
        arg1: typing.SupportsInt | typing.SupportsIndex,
        arg2: typing.SupportsInt | typing.SupportsIndex,
        arg3: bool,
        arg4: typing.SupportsInt | typing.SupportsIndex,
    ) -> None: ...
    def submit_read(
        self,
        arg0: typing.SupportsInt | typing.SupportsIndex,
        arg1: gds_device_buffer,
        arg2: typing.SupportsInt | typing.SupportsIndex,
        arg3: typing.SupportsInt | typing.SupportsIndex,
        arg4: typing.SupportsInt | typing.SupportsIndex,
    ) -> int: ...
    def wait_read(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int: ...

class gds_file_handle:
    def __init__(self, arg0: str, arg1: bool, arg2: bool) -> None: ...

class gds_file_reader:
    def __init__(
        self,
        arg0: typing.SupportsInt | typing.SupportsIndex,
        arg1: bool,
        arg2: typing.SupportsInt | typing.SupportsIndex,
    ) -> None: ...
    def submit_read(
        self,
        arg0: gds_file_handle,
        arg1: gds_device_buffer,
        arg2: typing.SupportsInt | typing.SupportsIndex,
        arg3: typing.SupportsInt | typing.SupportsIndex,
        arg4: typing.SupportsInt | typing.SupportsIndex,
        arg5: typing.SupportsInt | typing.SupportsIndex,
    ) -> int: ...
    def wait_read(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> int: ...

class cpp_metrics:
    def __init__(self) -> None: ...
    @property
    def bounce_buffer_bytes(self) -> int: ...
    @bounce_buffer_bytes.setter
    def bounce_buffer_bytes(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None: ...

def append_footer_overlay_file(arg0: str, arg1: dict, arg2: typing.SupportsInt | typing.SupportsIndex) -> None: ...
def close_gds() -> int: ...
def cpu_free(arg0: typing.SupportsInt | typing.SupportsIndex) -> None: ...
def cpu_malloc(arg0: typing.SupportsInt | typing.SupportsIndex) -> int: ...
def cufile_version() -> int: ...
def decode_chunks_fd(
    arg0: typing.SupportsInt | typing.SupportsIndex,
    arg1: str,
    arg2: str,
    arg3: typing.SupportsInt | typing.SupportsIndex,
    arg4: list,
    arg5: typing.SupportsInt | typing.SupportsIndex,
    arg6: typing.SupportsInt | typing.SupportsIndex,
    arg7: typing.SupportsInt | typing.SupportsIndex,
    arg8: bool,
) -> None: ...
def decode_kv_entry_fd(
    arg0: typing.SupportsInt | typing.SupportsIndex,
    arg1: str,
    arg2: str,
    arg3: typing.SupportsInt | typing.SupportsIndex,
    arg4: typing.SupportsInt | typing.SupportsIndex,
    arg5: typing.SupportsInt | typing.SupportsIndex,
    arg6: typing.SupportsInt | typing.SupportsIndex,
    arg7: typing.SupportsInt | typing.SupportsIndex,
    arg8: typing.SupportsInt | typing.SupportsIndex,
    arg9: typing.SupportsInt | typing.SupportsIndex,
    arg10: bytes,
    arg11: typing.SupportsInt | typing.SupportsIndex,
    arg12: bool,
) -> None: ...
def decode_payload_fd(
    arg0: typing.SupportsInt | typing.SupportsIndex,
    arg1: str,
    arg2: str,
    arg3: typing.SupportsInt | typing.SupportsIndex,
    arg4: typing.SupportsInt | typing.SupportsIndex,
    arg5: typing.SupportsInt | typing.SupportsIndex,
    arg6: typing.SupportsInt | typing.SupportsIndex,
    arg7: typing.SupportsInt | typing.SupportsIndex,
    arg8: typing.SupportsInt | typing.SupportsIndex,
    arg9: typing.SupportsInt | typing.SupportsIndex,
    arg10: bytes,
    arg11: typing.SupportsInt | typing.SupportsIndex,
    arg12: bool,
) -> None: ...
def encode_file_tensors(
    arg0: str,
    arg1: list,
    arg2: typing.SupportsInt | typing.SupportsIndex,
    arg3: typing.SupportsInt | typing.SupportsIndex,
    arg4: typing.SupportsFloat | typing.SupportsIndex,
) -> list: ...
def get_alignment_size() -> int: ...
def get_cpp_metrics() -> cpp_metrics: ...
def get_device_pci_bus(arg0: typing.SupportsInt | typing.SupportsIndex) -> str: ...
def get_gil_release() -> bool: ...
def gpu_free(arg0: typing.SupportsInt | typing.SupportsIndex) -> None: ...
def gpu_malloc(arg0: typing.SupportsInt | typing.SupportsIndex) -> int: ...
def init_dstorage(
    device_id: typing.SupportsInt | typing.SupportsIndex = 0,
    d3d12_device_ptr: typing.SupportsInt | typing.SupportsIndex = 0,
    cudart_dll: str = "",
    dstorage_dll_dir: str = "",
) -> str: ...
def init_gds() -> int: ...
def is_cuda_found() -> bool: ...
def is_cufile_found() -> bool: ...
def is_gds_supported(arg0: typing.SupportsInt | typing.SupportsIndex) -> int: ...
def is_hip_found() -> bool: ...
def load_library_functions(cudart_lib_name: str = "") -> None: ...
def memcpy_h2d_async(
    arg0: typing.SupportsInt | typing.SupportsIndex,
    arg1: typing.SupportsInt | typing.SupportsIndex,
    arg2: typing.SupportsInt | typing.SupportsIndex,
) -> int: ...
def parse_kv_fd(
    arg0: typing.SupportsInt | typing.SupportsIndex, arg1: str, arg2: typing.SupportsInt | typing.SupportsIndex
) -> dict: ...
def parse_metadata_buffer(
    arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, arg2: str
) -> dict: ...
def parse_metadata_fd(
    arg0: typing.SupportsInt | typing.SupportsIndex, arg1: str, arg2: typing.SupportsInt | typing.SupportsIndex
) -> dict: ...
def payload_crc32_fd(
    arg0: typing.SupportsInt | typing.SupportsIndex,
    arg1: str,
    arg2: typing.SupportsInt | typing.SupportsIndex,
    arg3: typing.SupportsInt | typing.SupportsIndex,
) -> int: ...
def payload_sha256_fd(
    arg0: typing.SupportsInt | typing.SupportsIndex,
    arg1: str,
    arg2: typing.SupportsInt | typing.SupportsIndex,
    arg3: typing.SupportsInt | typing.SupportsIndex,
) -> bytes: ...
def read_buffer(
    arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex
) -> bytes: ...
def set_debug_log(arg0: bool) -> None: ...
def set_gil_release(arg0: bool) -> None: ...
def set_numa_node(arg0: typing.SupportsInt | typing.SupportsIndex) -> int: ...
def verify_x509_signature(arg0: str, arg1: str, arg2: str, arg3: bytes, arg4: bytes, arg5: str) -> dict: ...
def write_file(arg0: str, arg1: list, arg2: dict, arg3: typing.SupportsInt | typing.SupportsIndex) -> None: ...
def write_kv_file(
    arg0: str, arg1: collections.abc.Iterable, arg2: dict, arg3: typing.SupportsInt | typing.SupportsIndex
) -> None: ...
