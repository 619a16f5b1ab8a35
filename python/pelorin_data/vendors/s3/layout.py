"""Where the s3 channel's data is, and how S3 is reached: settings, keys, listing, error reports.

The layout (the README gives it as a format for other tools)::

    s3://BUCKET/PREFIX/DATASET/as_of=YYYY-MM-DD/*.parquet

``DATASET`` is one of ``DATASETS``; a Parquet object holds a ``ticker`` column,
a ``date`` column where the dataset is dated, and the dataset's own columns.
Objects whose name, or the name of a folder they are in below the partition,
starts with ``_`` or ``.`` (``_SUCCESS``, ``.crc`` files, a ``_temporary/``
folder of other writers) are not data, as in Hive, Spark and pyarrow.

Endpoint, region and credentials come from boto3's own chain
(``AWS_ENDPOINT_URL_S3``, profiles, the environment); nothing here reads them.
"""

from __future__ import annotations

import datetime as _dt
import re
import urllib.parse
from typing import Any, Dict, List, Optional, Tuple

from pelorin_data.vendors import registry

SOURCE = "s3"
DATASETS = ("supplier", "customer", "competitor", "economist_estimate")
PARTITION_KEY = "as_of"
# Columns the frame adds in front of the stored ones; a stored column of these names would be shadowed.
FRAME_COLUMNS = ("dataset", "ticker", PARTITION_KEY)
TICKER = "ticker"
DATE = "date"
OBJECT_SUFFIX = ".parquet"
# The single object put_dataset writes for a partition.
PUBLISHED_OBJECT = "part-00000.parquet"
# An endpoint that stops answering fails a request after at most MAX_ATTEMPTS * (CONNECT_TIMEOUT + READ_TIMEOUT)
# seconds (30 s) and a second of back-off, not botocore's minutes; each is a setting of the channel.
CONNECT_TIMEOUT = 5.0
READ_TIMEOUT = 10.0
MAX_ATTEMPTS = 2

_BUCKET = re.compile(r"[a-z0-9][a-z0-9.\-]{1,61}[a-z0-9]")
_PARTITION = re.compile(re.escape(PARTITION_KEY) + r"=(\d{4}-\d{2}-\d{2})")


# -- settings ----------------------------------------------------------------------------------------------------------


def bucket_name(given) -> str:
    """The bucket: ``given``, else the setting's environment variable; a clear error when neither is there."""
    variable = registry.setting(SOURCE, "bucket")
    if given is not None and type(given) is not str:
        raise TypeError(f"bucket must be str or None, got {type(given).__name__}")
    name = given if given else variable.read()
    if not name:
        raise ValueError(f"The s3 channel needs a bucket: pass bucket= or set {variable.env} in the environment")
    if not _BUCKET.fullmatch(name) or ".." in name:
        raise ValueError(
            f"bucket {name!r} is no S3 bucket name (3 to 63 characters: lower-case letters, digits, '.' and '-')"
        )
    return name


def key_prefix(given) -> str:
    """The key prefix ending in ``/`` (empty: the datasets sit at the bucket's top)."""
    variable = registry.setting(SOURCE, "prefix")
    if given is not None and type(given) is not str:
        raise TypeError(f"prefix must be str or None, got {type(given).__name__}")
    text = given if given is not None else (variable.read() or "")
    stripped = text.strip("/")
    if not stripped:
        return ""
    parts = stripped.split("/")
    if not text.isprintable() or any(p in ("", ".", "..") for p in parts):
        raise ValueError(
            f"prefix {text!r} is no key prefix (folder names separated by '/', without empty, '.' or '..' parts "
            "or control characters)"
        )
    return stripped + "/"


def dataset_names(value) -> List[str]:
    from pelorin_data.vendors import _frames

    names = _frames.as_name_list(value, "datasets", vocabulary=True)
    if not names:
        raise ValueError(f"datasets must name at least one dataset: {', '.join(DATASETS)}")
    unknown = [n for n in names if n not in DATASETS]
    if unknown:
        shown = ", ".join(map(repr, unknown))
        raise ValueError(f"Unknown dataset(s) {shown}; the s3 channel has {', '.join(DATASETS)}")
    return names


def connection_limits() -> Tuple[float, float, Optional[int]]:
    """(connect timeout, read timeout, attempts) from the channel's settings; None for what is not set."""
    limits = []
    for name in ("connect_timeout", "read_timeout", "max_attempts"):
        variable = registry.setting(SOURCE, name)
        value = variable.read()
        if value is not None and not 0 < value < float("inf"):
            unit = "seconds" if variable.type is float else "attempts"
            raise ValueError(f"Environment variable {variable.env} must be a positive number of {unit}, got {value}")
        limits.append(value)
    connect, read, attempts = limits
    return (CONNECT_TIMEOUT if connect is None else connect), (READ_TIMEOUT if read is None else read), attempts


# -- keys ------------------------------------------------------------------------------------------------------------


def dataset_prefix(prefix: str, dataset: str) -> str:
    return f"{prefix}{dataset}/"


def partition_prefix(prefix: str, dataset: str, day: _dt.date) -> str:
    return f"{prefix}{dataset}/{PARTITION_KEY}={day.isoformat()}/"


def is_data_object(key: str, folder: str) -> bool:
    """Whether ``key``, listed under the partition folder ``folder``, is a data object."""
    parts = key[len(folder):].split("/")
    return parts[-1].endswith(OBJECT_SUFFIX) and not any(part.startswith(("_", ".")) for part in parts)


def url(bucket: str, key: str = "") -> str:
    """The object's address for a message; control characters of a key another tool wrote are escaped."""
    shown = key if key.isprintable() else "".join(c if c.isprintable() else repr(c)[1:-1] for c in key)
    return f"s3://{bucket}/{shown}"


# -- the client and its errors -----------------------------------------------------------------------------------------


_LOADER = []


def client(pool: int):
    """A fresh S3 client of its own session: sessions are not shared between threads, clients are.

    Each call resolves endpoint, region and credentials anew (the environment may have changed);
    only botocore's loader of service descriptions is shared, which saves most of a client's start.
    """
    import boto3
    import botocore.loaders
    import botocore.session
    from botocore.config import Config

    if not _LOADER:
        _LOADER.append(botocore.loaders.create_loader())
    connect, read, attempts = connection_limits()
    core = botocore.session.Session()
    core.register_component("data_loader", _LOADER[0])
    if attempts is None:
        # boto3's own setting (AWS_MAX_ATTEMPTS, a profile's max_attempts) where the operator made one.
        attempts = core.get_config_variable("max_attempts") or MAX_ATTEMPTS
    config = Config(connect_timeout=connect, read_timeout=read, retries={"total_max_attempts": attempts},
                    max_pool_connections=max(pool, 10))
    return boto3.session.Session(botocore_session=core).client("s3", config=config)


def endpoint(s3) -> str:
    """The client's endpoint as scheme://host[:port]: a user or password written into the address stays out."""
    parts = urllib.parse.urlsplit(s3.meta.endpoint_url or "")
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    return f"{parts.scheme}://{host}{f':{parts.port}' if parts.port else ''}"


_DENIED = {"AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch", "AllAccessDisabled", "InvalidToken",
           "ExpiredToken", "AccountProblem", "403"}
_NO_BUCKET = {"NoSuchBucket"}


def reported(exc: BaseException, s3, bucket: str, key: str = "") -> Exception:
    """One line for an S3 failure, naming the bucket (or object) and the endpoint; None for other errors.

    Only the error code of a reply is shown: the reply's text and the request's
    signature, which botocore keeps in the exception, stay out.
    """
    from botocore import exceptions as bce

    where = url(bucket, key)
    at = endpoint(s3)
    if isinstance(exc, bce.NoCredentialsError):
        return PermissionError(
            f"No AWS credentials found for {where} at {at}: set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, "
            "AWS_PROFILE or another source of boto3's credential chain"
        )
    if isinstance(exc, bce.PartialCredentialsError):
        missing = exc.kwargs.get("cred_var")
        return PermissionError(f"Incomplete AWS credentials for {where} at {at}: {missing} is missing")
    if isinstance(exc, (bce.EndpointConnectionError, bce.ConnectTimeoutError)):
        return ConnectionError(f"Cannot reach the S3 endpoint {at} for {where}: connection refused or timed out")
    # A body cut short (the endpoint went away mid-read) is the same failure as a reply that never came.
    cut = (getattr(bce, "ResponseStreamingError", bce.ConnectionClosedError), bce.IncompleteReadError)
    if isinstance(exc, (bce.ReadTimeoutError, bce.ConnectionClosedError, *cut)):
        return ConnectionError(f"The S3 endpoint {at} stopped answering while reading {where}")
    if isinstance(exc, bce.ClientError):
        error = exc.response.get("Error", {}) if isinstance(exc.response, dict) else {}
        code = str(error.get("Code") or exc.response.get("ResponseMetadata", {}).get("HTTPStatusCode", "unknown"))
        if code in _NO_BUCKET:
            return FileNotFoundError(f"S3 bucket {bucket!r} does not exist at {at}")
        if code in _DENIED:
            return PermissionError(f"Access denied to {where} at {at} ({code}): check the credentials and the policy")
        if code in ("NoSuchKey", "404"):
            return FileNotFoundError(f"{where} was not found at {at} (removed while it was being read?)")
        return RuntimeError(f"S3 refused a request for {where} at {at} ({code})")
    if isinstance(exc, bce.BotoCoreError):
        return RuntimeError(f"S3 request for {where} at {at} failed: {type(exc).__name__}")
    return None


def call(s3, bucket: str, key: str, operation: str, **kwargs) -> Any:
    """``s3.<operation>(**kwargs)`` with its failures reported in one line."""
    try:
        return getattr(s3, operation)(**kwargs)
    except Exception as exc:
        error = reported(exc, s3, bucket, key)
        if error is None:
            raise
        raise error from None


# -- listing -----------------------------------------------------------------------------------------------------------


def _pages(s3, bucket: str, key: str, **kwargs):
    """The pages of list_objects_v2 under ``key`` (the paginator follows continuation tokens)."""
    paginator = s3.get_paginator("list_objects_v2")
    try:
        yield from paginator.paginate(Bucket=bucket, Prefix=key, **kwargs)
    except Exception as exc:
        error = reported(exc, s3, bucket, key)
        if error is None:
            raise
        raise error from None


def partitions(s3, bucket: str, prefix: str, dataset: str) -> List[_dt.date]:
    """The partition dates of ``dataset``, oldest first (folders not named ``as_of=YYYY-MM-DD`` are ignored)."""
    base = dataset_prefix(prefix, dataset)
    days = set()
    for page in _pages(s3, bucket, base, Delimiter="/"):
        for entry in page.get("CommonPrefixes", ()):
            match = _PARTITION.fullmatch(entry["Prefix"][len(base):].rstrip("/"))
            if match:
                try:
                    days.add(_dt.date.fromisoformat(match.group(1)))
                except ValueError:
                    continue
    return sorted(days)


def objects(s3, bucket: str, key: str) -> List[Tuple[str, int]]:
    """(key, size) of every data object under the partition folder ``key``, in key order."""
    found = []
    for page in _pages(s3, bucket, key):
        for entry in page.get("Contents", ()):
            if is_data_object(entry["Key"], key):
                found.append((entry["Key"], int(entry.get("Size", 0))))
    found.sort()
    return found


def pick_partition(days: List[_dt.date], as_of: Optional[_dt.date], dataset: str, bucket: str, prefix: str) -> _dt.date:
    """The latest partition on or before ``as_of`` (None: the latest); a later one is never chosen."""
    where = url(bucket, dataset_prefix(prefix, dataset))
    if not days:
        raise ValueError(f"Dataset {dataset!r} has no partition ({PARTITION_KEY}=YYYY-MM-DD) under {where}")
    if as_of is None:
        return days[-1]
    eligible = [d for d in days if d <= as_of]
    if not eligible:
        raise ValueError(
            f"Dataset {dataset!r} has no partition on or before {as_of.isoformat()}; "
            f"its earliest is {days[0].isoformat()} ({where})"
        )
    return eligible[-1]


def meta_partitions(chosen: Dict[str, _dt.date]) -> Dict[str, str]:
    return {name: day.isoformat() for name, day in chosen.items()}
