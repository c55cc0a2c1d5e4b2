"""A small HTTP server of byte ranges on 127.0.0.1 that fails on demand, as object stores and
their networks do: dropped connections, bodies cut short or stalled, throttling, server errors,
a whole object where a range was asked for, an object replaced mid-load."""

from __future__ import annotations

import hashlib
import re
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RANGE = re.compile(r"bytes=(\d+)-(\d+)$")


class RangeServer:
    """Objects by name, served with ETags and If-Match; `faults` are taken one per ranged GET
    (in arrival order) while any are left. `log` records (name, Range header, status) per GET,
    `authorized` the names of GETs that came with an Authorization header. A GET of
    "moved/<name>" is redirected to <name> on host "localhost" (another host to a client)."""

    def __init__(self) -> None:
        self.objects: dict[str, bytes] = {}
        self.etags: dict[str, str] = {}
        self.faults: list[str] = []
        self.log: list[tuple[str, str | None, int]] = []
        self.authorized: list[str] = []
        self.bearer_token: str | None = None
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._server = _QuietServer(("127.0.0.1", 0), _Handler)
        self._server.owner = self  # type: ignore[attr-defined]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self) -> RangeServer:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def put(self, name: str, data: bytes) -> str:
        """Stores `data` as `name`; returns its URL."""
        with self.lock:
            self.objects[name] = data
            self.etags[name] = '"' + hashlib.md5(data).hexdigest() + '"'
        return self.url(name)

    def url(self, name: str, host: str = "127.0.0.1") -> str:
        return f"http://{host}:{self._server.server_address[1]}/{name}"

    def reset(self, faults: list[str] | None = None) -> None:
        with self.lock:
            self.faults = list(faults or [])
            self.log.clear()
            self.authorized.clear()

    def take_fault(self) -> str | None:
        with self.lock:
            return self.faults.pop(0) if self.faults else None

    def record(self, name: str, range_header: str | None, status: int) -> None:
        with self.lock:
            self.log.append((name, range_header, status))


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # a load opens many connections at once; a full backlog stalls one for a second

    def handle_error(self, request: object, client_address: object) -> None:
        """A client that hangs up mid-body (as it should on a bad answer) is no server fault."""
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections stay open between requests
    disable_nagle_algorithm = True  # a small body is not held back until the headers are acknowledged

    def log_message(self, *args: object) -> None:  # quiet
        pass

    def do_GET(self) -> None:  # noqa: N802
        owner: RangeServer = self.server.owner  # type: ignore[attr-defined]
        name = self.path.lstrip("/").split("?", 1)[0]
        range_header = self.headers.get("Range")
        if "Authorization" in self.headers:
            with owner.lock:
                owner.authorized.append(name)
        if name.startswith("moved/"):
            owner.record(name, range_header, 307)
            self._head(307, 0, None, {"Location": owner.url(name.removeprefix("moved/"), "localhost")})
            return None
        with owner.lock:
            data, etag = owner.objects.get(name), owner.etags.get(name)
        if owner.bearer_token is not None and self.headers.get("Authorization") != f"Bearer {owner.bearer_token}":
            return self._error(owner, name, range_header, 401, "Unauthorized")
        if data is None:
            return self._error(owner, name, range_header, 404, "NoSuchKey")
        match = RANGE.match(range_header or "")
        if match is None:
            return self._send(owner, name, range_header, 200, data, etag)
        first, last = int(match[1]), min(int(match[2]), len(data) - 1)
        # The opening GET of the first byte is never failed: faults hit the reads of a load.
        fault = owner.take_fault() if range_header != "bytes=0-0" else None
        if fault == "replace":
            with owner.lock:
                owner.etags[name] = etag = '"replaced"'
        if_match = self.headers.get("If-Match")
        if if_match is not None and if_match != etag:
            return self._error(owner, name, range_header, 412, "PreconditionFailed")
        if first >= len(data):
            return self._error(
                owner, name, range_header, 416, "InvalidRange", {"Content-Range": f"bytes */{len(data)}"}
            )
        body = data[first : last + 1]
        content_range = f"bytes {first}-{last}/{len(data)}"
        if fault == "drop":
            owner.record(name, range_header, 0)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return None
        if fault in ("short", "stall"):
            owner.record(name, range_header, 206)
            self._head(206, len(body), etag, {"Content-Range": content_range})
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if fault == "stall":
                owner.stopping.wait(30)
            self.close_connection = True
            return None
        if fault == "whole":
            return self._send(owner, name, range_header, 200, data, etag)
        if fault == "wrong-range":
            content_range = f"bytes {first + 1}-{last + 1}/{len(data)}"
        statuses = {"slowdown": (503, "SlowDown"), "500": (500, "InternalError"), "429": (429, "TooManyRequests")}
        statuses |= {"timeout": (400, "RequestTimeout"), "403": (403, "AccessDenied"), "404": (404, "NoSuchKey")}
        if fault in statuses:
            return self._error(owner, name, range_header, *statuses[fault])
        return self._send(owner, name, range_header, 206, body, etag, {"Content-Range": content_range})

    def _head(self, status: int, length: int, etag: str | None, extra: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        if etag:
            self.send_header("ETag", etag)
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()

    def _send(self, owner, name, range_header, status, body, etag, extra=None) -> None:
        owner.record(name, range_header, status)
        self._head(status, len(body), etag, extra)
        self.wfile.write(body)

    def _error(self, owner, name, range_header, status, code, extra=None) -> None:
        body = f"<?xml version='1.0'?><Error><Code>{code}</Code></Error>".encode()
        self._send(owner, name, range_header, status, body, None, extra)
