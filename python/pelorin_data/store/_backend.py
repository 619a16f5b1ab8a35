"""Where the store's objects live: a local folder, or a bucket and prefix on S3.

Both keep objects under '/'-separated keys and replace an object in one step,
so that a reader never sees half of one: locally a new file renamed over the
old one, on S3 one PUT. Two writers of one object lose nothing: locally
:meth:`Backend.guard` serialises the read, merge and write of an object between
processes (a lock file); on S3 each PUT is conditional on the object being the
one that was read (``If-Match`` on its ETag, ``If-None-Match: *`` for a new
one), and a writer that lost the race reads the other's object and merges again.
"""

from __future__ import annotations

import contextlib
import os
import tempfile
import urllib.parse
from typing import Iterator, List, Optional, Tuple

try:
    import fcntl
except ImportError:  # pragma: no cover - not on Windows
    fcntl = None  # type: ignore[assignment]

OBJECT_SUFFIX = ".parquet"
RECORD_SUFFIX = ".json"  # the store's own records (revalidations, ranges known to hold no bars), in "_" names
_LOCKS = ".locks"
NEW = "*"  # what ``put(expect=...)`` takes for an object that must not exist yet


class Conflict(Exception):
    """Another writer replaced the object since it was read: read it again and merge."""


class Backend:
    """The operations the store needs of a place that keeps objects."""

    location: str

    def list(self, prefix: str, records: bool = False) -> List[Tuple[str, int]]:
        """(key, size) of every object under ``prefix``, sorted by key; with ``records``, the store's own
        records too (names that begin with "_", which other tools skip)."""
        raise NotImplementedError

    def get(self, key: str) -> Optional[bytes]:
        """The object's bytes; None when there is none."""
        return self.get_tagged(key)[0]

    def get_many(self, keys: List[str]) -> List[Optional[bytes]]:
        """Each object's bytes (None for one that is gone), in the order of ``keys``."""
        return [self.get(key) for key in keys]

    def get_tagged(self, key: str) -> Tuple[Optional[bytes], Optional[str]]:
        """The object's bytes and the tag that ``put(expect=...)`` takes (None where writes are guarded instead)."""
        raise NotImplementedError

    def put(self, key: str, data: bytes, expect: Optional[str] = None) -> None:
        """Write the object whole, replacing what was there in one step.

        ``expect``: the tag of the object read before (NEW for none); raises
        :class:`Conflict` when another writer replaced it since.
        """
        raise NotImplementedError

    def delete(self, keys: List[str]) -> None:
        raise NotImplementedError

    @contextlib.contextmanager
    def guard(self, key: str) -> Iterator[None]:
        yield


class LocalBackend(Backend):
    def __init__(self, root: str):
        self.root = os.path.abspath(os.path.expanduser(root))
        self.location = self.root
        if os.path.exists(self.root) and not os.path.isdir(self.root):
            raise NotADirectoryError(f"store {root!r} is not a folder")

    def _path(self, key: str) -> str:
        return os.path.join(self.root, *key.split("/"))

    def list(self, prefix: str, records: bool = False) -> List[Tuple[str, int]]:
        found: List[Tuple[str, int]] = []
        skipped = (".",) if records else (".", "_")
        suffixes = (OBJECT_SUFFIX, RECORD_SUFFIX) if records else (OBJECT_SUFFIX,)
        base = prefix.rstrip("/")
        pending = [(self._path(base) if base else self.root, base)]
        while pending:
            folder, key = pending.pop()
            try:
                entries = list(os.scandir(folder))
            except (FileNotFoundError, NotADirectoryError):
                continue
            for entry in entries:
                if entry.name.startswith(skipped):
                    continue
                name = f"{key}/{entry.name}" if key else entry.name
                try:
                    if entry.is_dir(follow_symlinks=False):
                        pending.append((entry.path, name))
                    elif entry.name.endswith(suffixes):
                        found.append((name, entry.stat().st_size))
                except FileNotFoundError:
                    continue  # removed since it was listed
        return sorted(found)

    def get_tagged(self, key: str) -> Tuple[Optional[bytes], Optional[str]]:
        try:
            with open(self._path(key), "rb") as handle:
                return handle.read(), None
        except FileNotFoundError:
            return None, None

    def put(self, key: str, data: bytes, expect: Optional[str] = None) -> None:
        # Writers of one object take turns under guard(): nothing to compare here.
        path = self._path(key)
        folder = os.path.dirname(path)
        os.makedirs(folder, exist_ok=True)
        # A hidden name in the same folder, then one rename: readers see the old object or the new one.
        fd, temporary = tempfile.mkstemp(prefix=".", suffix=".partial", dir=folder)
        try:
            with os.fdopen(fd, "wb") as handle:
                handle.write(data)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, path)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
            raise

    def delete(self, keys: List[str]) -> None:
        for key in keys:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._path(key))
            folder = os.path.dirname(self._path(key))
            # Empty partition folders go too, up to the store's root.
            while folder != self.root and folder.startswith(self.root):
                try:
                    os.rmdir(folder)
                except OSError:
                    break
                folder = os.path.dirname(folder)

    @contextlib.contextmanager
    def guard(self, key: str) -> Iterator[None]:
        if fcntl is None:
            yield
            return
        locks = os.path.join(self.root, _LOCKS)
        os.makedirs(locks, exist_ok=True)
        name = urllib.parse.quote(key, safe="") + ".lock"
        fd = os.open(os.path.join(locks, name), os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)


def _s3_layout():
    # The s3 channel's settings, client and one-line errors; imported only for a store on S3 (it needs boto3).
    from pelorin_data.vendors.s3 import layout

    return layout


class S3Backend(Backend):
    """Objects in ``bucket`` under ``prefix``, through the s3 channel's client settings (endpoint, timeouts)."""

    def __init__(self, bucket: str, prefix: str):
        layout = _s3_layout()
        self.bucket = layout.bucket_name(bucket)
        self.prefix = prefix.strip("/") + "/" if prefix.strip("/") else ""
        self.location = f"s3://{self.bucket}/{self.prefix}"
        self._client = layout.client(8)

    def list(self, prefix: str, records: bool = False) -> List[Tuple[str, int]]:
        found: List[Tuple[str, int]] = []
        skipped = (".",) if records else (".", "_")
        suffixes = (OBJECT_SUFFIX, RECORD_SUFFIX) if records else (OBJECT_SUFFIX,)
        where = self.prefix + prefix
        pages = self._client.get_paginator("list_objects_v2").paginate(Bucket=self.bucket, Prefix=where)
        try:
            for page in pages:
                for item in page.get("Contents", ()):
                    key = item["Key"][len(self.prefix):]
                    if key.endswith(suffixes) and not key.rsplit("/", 1)[-1].startswith(skipped):
                        found.append((key, int(item.get("Size", 0))))
        except Exception as exc:
            raise self._reported(exc, where) from None
        return sorted(found)

    def get_tagged(self, key: str) -> Tuple[Optional[bytes], Optional[str]]:
        from botocore.exceptions import ClientError

        try:
            reply = self._client.get_object(Bucket=self.bucket, Key=self.prefix + key)
            return reply["Body"].read(), reply.get("ETag")
        except ClientError as exc:
            if exc.response.get("Error", {}).get("Code") in ("NoSuchKey", "404"):
                return None, None
            raise self._reported(exc, self.prefix + key) from None
        except Exception as exc:
            raise self._reported(exc, self.prefix + key) from None

    def get_many(self, keys: List[str]) -> List[Optional[bytes]]:
        # Each GET waits on the network: several in flight.
        if len(keys) < 2:
            return [self.get(key) for key in keys]
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(max_workers=min(8, len(keys))) as pool:
            return list(pool.map(self.get, keys))

    def put(self, key: str, data: bytes, expect: Optional[str] = None) -> None:
        from botocore.exceptions import ClientError

        condition = {} if expect is None else {"IfNoneMatch": NEW} if expect == NEW else {"IfMatch": expect}
        try:
            self._client.put_object(Bucket=self.bucket, Key=self.prefix + key, Body=data, **condition)
        except ClientError as exc:
            code = exc.response.get("Error", {}).get("Code")
            if code in ("PreconditionFailed", "ConditionalRequestConflict", "412", "409") and condition:
                raise Conflict(key) from None
            raise self._reported(exc, self.prefix + key) from None
        except Exception as exc:
            raise self._reported(exc, self.prefix + key) from None

    def delete(self, keys: List[str]) -> None:
        for start in range(0, len(keys), 1000):
            batch = [{"Key": self.prefix + k} for k in keys[start:start + 1000]]
            _s3_layout().call(self._client, self.bucket, self.prefix, "delete_objects",
                              Bucket=self.bucket, Delete={"Objects": batch, "Quiet": True})

    def _reported(self, exc: Exception, key: str) -> Exception:
        error = _s3_layout().reported(exc, self._client, self.bucket, key)
        return error if error is not None else exc


def open_backend(location: str) -> Backend:
    """The backend of a store location: ``s3://bucket/prefix`` or a local folder."""
    if location.startswith("s3://"):
        bucket, _, prefix = location[len("s3://"):].partition("/")
        return S3Backend(bucket, prefix)
    return LocalBackend(location)
