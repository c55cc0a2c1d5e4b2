"""Models in object storage: `s3://bucket/key` and `http(s)://` locations, and the settings that
reach them.

Every setting is taken, first found first, from the `storage_options` mapping of the call, from
a ZELKIO_<NAME> environment variable, from the AWS environment (AWS_ACCESS_KEY_ID,
AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION or AWS_DEFAULT_REGION, AWS_ENDPOINT_URL_S3
over AWS_ENDPOINT_URL, AWS_CA_BUNDLE), from the profile's entries in ~/.aws/credentials and
~/.aws/config (AWS_PROFILE, AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE), else its default. A
profile named in `storage_options` takes its keys from the files even when the environment has some.
"""

from __future__ import annotations

import configparser
import os
import sys
import urllib.parse
from collections.abc import Mapping
from typing import Any

from . import _native

__all__ = ["OPTIONS", "display_name", "is_remote", "number_setting", "open_remote", "settings"]

# storage_options names, and what each sets. Secrets are never shown in messages or repr.
OPTIONS = {
    "endpoint_url": "address of an S3-compatible store (path-style addressing); default: AWS",
    "region": "signing region; default us-east-1",
    "profile": "profile of ~/.aws/credentials and ~/.aws/config; default AWS_PROFILE or 'default'",
    "anonymous": "send unsigned requests (public buckets)",
    "access_key_id": "S3 access key",
    "secret_access_key": "S3 secret key",
    "session_token": "S3 session token of temporary keys",
    "bearer_token": "http(s) locations: sent as 'Authorization: Bearer <token>'",
    "ca_bundle": "certificate file that TLS servers are checked against; default the system's",
    "concurrency": "ranged requests in flight per file; default 16",
    "chunk_bytes": "bytes per ranged request; default 8 MiB",
    "retries": "attempts after the first of a failed range; default 6",
    "deadline": "seconds a whole load may take, requests cut off when it passes; default none",
    "connect_timeout": "seconds a connection may take; default 10",
    "low_speed_seconds": "seconds below 1 KiB/s after which a transfer is dropped and retried; default 30",
}
_NUMBERS = {"concurrency": int, "chunk_bytes": int, "retries": int, "deadline": float, "connect_timeout": float}
_NUMBERS["low_speed_seconds"] = int
# The largest value each integer setting holds natively; a float setting is a finite count of seconds.
_LARGEST = {"concurrency": 2**32 - 1, "chunk_bytes": 2**64 - 1, "retries": 2**32 - 1, "low_speed_seconds": 2**63 - 1}
# The native names of the settings that differ from the option names.
_NATIVE_NAMES = {"access_key_id": "access_key", "secret_access_key": "secret_key"}
_TRUE = {"1", "true", "yes", "on"}


def is_remote(path: object) -> bool:
    """Whether `path` is an s3://, http:// or https:// location rather than a file path."""
    return isinstance(path, str) and _native.is_remote_location(path)


def display_name(location: str) -> str:
    """`location` as messages name it: without query, fragment or user information."""
    if location.startswith("s3://"):
        return location
    parts = urllib.parse.urlsplit(location)
    return f"{parts.scheme.lower()}://{parts.netloc.rpartition('@')[2]}{parts.path or '/'}"


def open_remote(location: str, storage_options: Mapping[str, Any] | None = None) -> Any:
    """The remote object at `location` (a _native.RemoteFile), opened with the settings of
    `storage_options` and the environment: one ranged GET that tells its size and version."""
    return _native.open_remote(location, settings(location, storage_options))


def settings(location: str, storage_options: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """The native settings for `location`: every option resolved as the module says."""
    given = dict(storage_options or {})
    unknown = sorted(set(given) - set(OPTIONS))
    if unknown:
        raise ValueError(f"unknown storage option {unknown[0]!r}; known: {', '.join(OPTIONS)}")
    env = os.environ

    def pick(name: str, *aws: str) -> Any:
        if given.get(name) is not None:
            return given[name]
        for variable in (f"ZELKIO_{name.upper()}", *aws):
            if env.get(variable):
                return env[variable]
        return None

    out: dict[str, Any] = {}
    for name in _NUMBERS:
        value = pick(name)
        if value is not None:
            out[name], fault = number_setting(name, value)
            if fault:
                raise ValueError(f"storage option {name} {fault}, not {value!r}")
    ca_bundle = pick("ca_bundle", "AWS_CA_BUNDLE")
    if ca_bundle:
        out["ca_bundle"] = os.fspath(ca_bundle)
    if not location.startswith("s3://"):
        token = pick("bearer_token")
        if token:
            out["bearer_token"] = str(token)
        return out

    profile_name = given.get("profile") or env.get("ZELKIO_PROFILE") or env.get("AWS_PROFILE") or "default"
    profile = _profile(profile_name, explicit=bool(given.get("profile") or env.get("ZELKIO_PROFILE")))
    endpoint = pick("endpoint_url", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL") or profile.get("endpoint_url")
    if endpoint:
        out["endpoint_url"] = str(endpoint)
    region = pick("region", "AWS_REGION", "AWS_DEFAULT_REGION") or profile.get("region")
    if region:
        out["region"] = str(region)
    anonymous = pick("anonymous")
    if anonymous is True or str(anonymous).lower() in _TRUE:
        return out
    keys = {
        "access_key_id": ("AWS_ACCESS_KEY_ID", "aws_access_key_id"),
        "secret_access_key": ("AWS_SECRET_ACCESS_KEY", "aws_secret_access_key"),
        "session_token": ("AWS_SESSION_TOKEN", "aws_session_token"),
    }
    # Keys come as a set: from the call, else a named profile, else the environment, else the
    # default profile. Mixing an access key of one with a secret of another signs nothing valid.
    if given.get("access_key_id"):
        chosen = {name: given.get(name) for name in keys}
    elif given.get("profile") or env.get("ZELKIO_PROFILE") or not env.get("AWS_ACCESS_KEY_ID"):
        chosen = {name: profile.get(entry) for name, (_, entry) in keys.items()}
    else:
        chosen = {name: env.get(variable) for name, (variable, _) in keys.items()}
    for name, value in chosen.items():
        if value:
            out[_NATIVE_NAMES.get(name, name)] = str(value)
    if "access_key" in out and "secret_key" not in out:
        raise ValueError(f"{location}: an access key without its secret key")
    return out


def number_setting(name: str, value: Any) -> tuple[Any, str]:
    """(option `name` given as `value`, as it is taken, "") or, for a number option whose `value`
    is not such a number, (None, what it must be). Options that are no numbers are taken as given."""
    if name not in _NUMBERS:
        return value, ""
    try:
        number = _NUMBERS[name](value)
    except (TypeError, ValueError):
        return None, "must be a number"
    if not 0 <= number <= _LARGEST.get(name, sys.float_info.max):  # NaN fails too
        bounds = f"from 0 to {_LARGEST[name]}" if name in _LARGEST else "a finite number of seconds, at least 0"
        return None, f"must be {bounds}"
    return number, ""


def _profile(name: str, explicit: bool) -> dict[str, str]:
    """The entries of profile `name` in the AWS config and credentials files (credentials win);
    ValueError when a profile named explicitly is in neither."""
    home = os.path.expanduser("~")
    credentials_file = os.environ.get("AWS_SHARED_CREDENTIALS_FILE") or os.path.join(home, ".aws", "credentials")
    config_file = os.environ.get("AWS_CONFIG_FILE") or os.path.join(home, ".aws", "config")
    entries: dict[str, str] = {}
    found = False
    for path, section in ((config_file, name if name == "default" else f"profile {name}"), (credentials_file, name)):
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read(path, encoding="utf-8")
        except (configparser.Error, UnicodeDecodeError) as error:
            raise ValueError(f"{path}: not a readable AWS settings file: {error.__class__.__name__}") from None
        if parser.has_section(section):
            found = True
            entries.update(parser.items(section))
    if explicit and not found:
        raise ValueError(f"AWS profile {name!r} is in neither {credentials_file} nor {config_file}")
    return entries
