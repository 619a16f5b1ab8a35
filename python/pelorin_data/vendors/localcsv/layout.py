"""Where localcsv's files are and how they are opened: the one home of the folder layout.

Two layouts, told apart by the path (a path containing ``K_1D`` is daily)::

    <csv_path>/<ticker>/ohlcv.csv          daily bars, one row per day
    <csv_path>/<ticker>/<YYYYMMDD>.csv     intraday bars, one file per day

An intraday path names its bar length in a ``K_<freq>`` folder (``K_1M``). A
ticker is the name of one folder directly under ``csv_path``; a file is only
read through a descriptor whose real place the kernel confirms lies inside
``csv_path``.
"""

from __future__ import annotations

import datetime as _dt
import difflib
import functools
import errno
import os
import re
import stat
from typing import Dict, List, Optional, Tuple

import pandas as pd

from pelorin_data import _clockwork
from pelorin_data.vendors.localcsv.parse import DAILY_TIME_COLUMNS

DAILY_LAYOUT_MARK = "K_1D"
DAILY_FILE = "ohlcv.csv"
DAY_FILE = re.compile(r"(\d{8})\.csv")
_LAYOUT_FOLDER = re.compile(r"K_(\d+[A-Za-z]+)")
_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NONBLOCK", 0)
_DIR_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0)
# Opens relative to a folder descriptor, without following a link as the last step.
_DIR_FD_OPENS = os.open in os.supports_dir_fd and hasattr(os, "O_NOFOLLOW") and hasattr(os, "O_DIRECTORY")

# Where a descriptor really is: /proc on Linux, fcntl(F_GETPATH) on macOS.
_PROC_FD = os.path.isdir("/proc/self/fd")
try:
    import fcntl as _fcntl

    _F_GETPATH = getattr(_fcntl, "F_GETPATH", None)
except ImportError:  # pragma: no cover - Windows
    _fcntl = None
    _F_GETPATH = None


def is_daily(root: str) -> bool:
    """True when ``root`` holds daily files (``K_1D`` in the path), else per-day intraday files."""
    return DAILY_LAYOUT_MARK in root


def _folder_freq(root: str) -> Optional[str]:
    """The bar length named by the innermost ``K_<freq>`` folder of ``root``, upper-cased; None without one."""
    for part in reversed(os.path.normpath(root).split(os.sep)):
        match = _LAYOUT_FOLDER.fullmatch(part)
        if match:
            return match.group(1).upper()
    return None


_MINUTES_PER = {"M": 1, "MIN": 1, "T": 1, "H": 60}


def _bar_length(freq: str):
    """A comparable form of ``freq``: minutes where the unit is known (60M and 1H are one length), else its text."""
    match = re.fullmatch(r"\s*(\d+)\s*([A-Za-z]+)\s*", freq)
    if match and match.group(2).upper() in _MINUTES_PER:
        return int(match.group(1)) * _MINUTES_PER[match.group(2).upper()]
    return freq.strip().upper()


def resolve_freq(freq: Optional[str], root: str, daily: bool) -> str:
    if daily:
        if freq is not None and _clockwork.is_intraday_freq(freq):
            raise ValueError(f"csv_path {root!r} holds daily bars ({DAILY_LAYOUT_MARK}); freq {freq!r} is intraday")
        return freq or "1D"
    named = _folder_freq(root)
    if freq is None:
        if named is None:
            raise ValueError(
                f"freq is required for intraday csv_path {root!r} (no K_<freq> folder such as K_1M in the path)"
            )
        freq = named
    if not _clockwork.is_intraday_freq(freq):
        raise ValueError(
            f"csv_path {root!r} holds per-day intraday files (no {DAILY_LAYOUT_MARK} in the path); "
            f"freq {freq!r} is daily"
        )
    # The folder says what its bars are; another freq would relabel and shift them.
    if named is not None and _bar_length(freq) != _bar_length(named):
        raise ValueError(
            f"freq {freq!r} contradicts csv_path {root!r}, whose K_{named} folder holds {named} bars; "
            f"leave freq out or pass {named!r}"
        )
    return freq


def inside(root_real: str, real: str) -> bool:
    """Whether the resolved path ``real`` lies in the resolved folder ``root_real`` (both absolute, normalised)."""
    return real == root_real or real.startswith(root_real if root_real.endswith(os.sep) else root_real + os.sep)


def outside_error(path: str) -> ValueError:
    return ValueError(f"{path!r} resolves outside csv_path; refusing to read it")


def ticker_folder(root: str, root_real: str, ticker: str) -> str:
    folder = os.path.join(root, ticker)
    if os.sep not in ticker and (os.altsep is None or os.altsep not in ticker) and ticker not in (".", ".."):
        # A plain name that is a folder, not a link, lies in csv_path's real folder under that name.
        try:
            if stat.S_ISDIR(os.lstat(folder).st_mode):
                return os.path.join(root_real, ticker)
        except OSError:
            pass
    if not os.path.isdir(folder):
        raise FileNotFoundError(
            errno.ENOENT, f"No folder for ticker {ticker!r} in csv_path{_near(root, ticker)}", folder
        )
    real = os.path.realpath(folder)
    if not inside(root_real, real):
        raise outside_error(folder)
    return real


def _near(root: str, ticker: str) -> str:
    """A hint for a ticker without a folder: a few close folder names, else how many folders there are."""
    try:
        with os.scandir(root) as entries:
            names = [e.name for e in entries if e.is_dir()]
    except OSError:
        return ""
    close = difflib.get_close_matches(ticker, names, n=3)
    if close:
        return f" (close names: {', '.join(repr(n) for n in close)})"
    return f" (it holds {len(names)} ticker folder{'' if len(names) == 1 else 's'})"


def daily_path(folder: str, ticker: str) -> str:
    path = os.path.join(folder, DAILY_FILE)
    if not os.path.isfile(path):
        raise FileNotFoundError(errno.ENOENT, f"No {DAILY_FILE} for ticker {ticker!r}", path)
    return path


def day_files(folder: str, lo: pd.Timestamp, hi: pd.Timestamp):
    """The day files that can hold bars in [lo, hi] (both in range), in day order."""
    # One spare day on each side: a bar ending at midnight, or an evening session filed
    # under the next trading day, still lands inside [start, end].
    # YYYYMMDD names compare as text the way their days compare.
    first = (lo.date() - _dt.timedelta(days=1)).strftime("%Y%m%d")
    last = (hi.date() + _dt.timedelta(days=1)).strftime("%Y%m%d")
    picked = []
    with os.scandir(folder) as entries:
        for entry in entries:
            name = entry.name
            # DAY_FILE's test, spelled out: eight ASCII digits (a digit of another script sorts outside the
            # range anyway) and ".csv".
            day = name[:8]
            if len(name) != 12 or not first <= day <= last or name[8:] != ".csv" or not day.isdigit():
                continue
            if _real_day(day) and entry.is_file():
                picked.append(name)
    picked.sort()
    return [os.path.join(folder, name) for name in picked]


@functools.lru_cache(maxsize=1 << 16)
def _real_day(name: str) -> bool:
    """True when a YYYYMMDD name is a day of the calendar (not 20230230 or 20231301); every ticker
    folder holds the same days, so each is asked once."""
    try:
        _dt.date(int(name[:4]), int(name[4:6]), int(name[6:8]))
    except ValueError:
        return False
    return True


def _file_day(name: str) -> Optional[_dt.date]:
    """The day a day file's name stands for; None for any other name."""
    match = DAY_FILE.fullmatch(name)
    if not match:
        return None
    try:
        return _dt.datetime.strptime(match.group(1), "%Y%m%d").date()
    except ValueError:
        return None


def layout_name(root: str) -> str:
    """"daily" or "intraday": the layout a read of ``root`` expects."""
    return "daily" if is_daily(root) else "intraday"


def list_tickers(root: str) -> List[Dict[str, str]]:
    """The tickers a read of ``root`` can find, by name, with the first and last date of their files.

    Only what a read would accept counts: a ticker folder or a data file whose real
    place lies outside ``root`` is left out, as a read refuses it, and so is a ticker
    with no file holding a date.
    """
    root_real = os.path.realpath(root)
    daily = is_daily(root)
    found = []
    for name in sorted(os.listdir(root)):
        folder = os.path.join(root, name)
        if not os.path.isdir(folder) or not inside(root_real, os.path.realpath(folder)):
            continue
        span = _daily_span(folder, root_real) if daily else _intraday_span(folder, root_real)
        if span is not None:
            found.append({"ticker": name, "first": span[0], "last": span[1]})
    return found


def _daily_span(folder: str, root_real: str) -> Optional[Tuple[str, str]]:
    path = os.path.join(folder, DAILY_FILE)
    if not os.path.isfile(path):
        return None
    try:
        with open_inside(path, root_real) as handle:
            times = pd.read_csv(handle, usecols=lambda c: c in DAILY_TIME_COLUMNS, dtype=str)
        column = next(c for c in DAILY_TIME_COLUMNS if c in times.columns)
        days = pd.to_datetime(times[column])
    except (ValueError, TypeError, StopIteration, OSError):
        return None
    if days.empty or days.isna().all():
        return None
    return days.min().date().isoformat(), days.max().date().isoformat()


def _intraday_span(folder: str, root_real: str) -> Optional[Tuple[str, str]]:
    days = []
    for name in os.listdir(folder):
        day = _file_day(name)
        path = os.path.join(folder, name)
        if day is not None and os.path.isfile(path) and inside(root_real, os.path.realpath(path)):
            days.append(day)
    if not days:
        return None
    return min(days).isoformat(), max(days).isoformat()


def _descriptor_path(fd: int) -> Optional[str]:
    """Where an open descriptor really is, from the kernel; None where it cannot be asked."""
    try:
        if _PROC_FD:
            return os.readlink(f"/proc/self/fd/{fd}")
        if _F_GETPATH is not None:
            return os.fsdecode(_fcntl.fcntl(fd, _F_GETPATH, bytes(1024)).rstrip(b"\x00"))
    except OSError:
        pass
    return None


def open_inside(path: str, root_real: str):
    """A binary file object for ``path``, refused unless the opened file lies inside csv_path.

    The check is made on the descriptor after opening, and the data is read from
    that same descriptor: swapping a link between the check and the read cannot
    lead the read elsewhere.
    """
    return os.fdopen(open_fd_inside(path, root_real), "rb")


def open_fd_inside(path: str, root_real: str) -> int:
    """``open_inside`` as a bare descriptor, which the caller closes."""
    fd = os.open(path, _OPEN_FLAGS)
    try:
        where = _descriptor_path(fd)
        if where is not None:
            if not inside(root_real, where):
                raise outside_error(path)
        else:
            # No way to ask where the descriptor is: the resolved path must name the very file opened.
            real = os.path.realpath(path)
            if not inside(root_real, real) or not os.path.samestat(os.fstat(fd), os.stat(real)):
                raise outside_error(path)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path!r} is not a regular file")
        return fd
    except BaseException:
        os.close(fd)
        raise


class Folder:
    """One ticker folder, opened and checked once: its files are opened relative to that descriptor.

    A name opened under a folder descriptor whose real place lies inside csv_path,
    with no slash in the name and links not followed, is inside csv_path too; so
    such a file needs no check of its own. A link, any error, or a system that
    cannot tell where a descriptor is takes the checked open of the full path,
    which also gives that path's usual error.
    """

    def __init__(self, folder: str, root_real: str):
        self.root_real = root_real
        self.fd = None
        if not _DIR_FD_OPENS:
            return
        try:
            fd = os.open(folder, _DIR_FLAGS)
        except OSError:
            return
        where = _descriptor_path(fd)
        if where is None or not inside(root_real, where):
            os.close(fd)
            return
        self.fd = fd

    def open_fd(self, path: str) -> int:
        """A descriptor open on the regular file ``path`` (a file of this folder), which the caller closes."""
        if self.fd is not None:
            try:
                fd = os.open(os.path.basename(path), _OPEN_FLAGS | os.O_NOFOLLOW, dir_fd=self.fd)
            except OSError:
                fd = None
            if fd is not None:
                try:
                    regular = stat.S_ISREG(os.fstat(fd).st_mode)
                except OSError:
                    regular = False
                if regular:
                    return fd
                os.close(fd)
        return open_fd_inside(path, self.root_real)

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
