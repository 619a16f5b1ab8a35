"""A channel's history read through the store: stored bars where they are still true, the vendor for the rest.

:func:`stored` wraps a channel's ``get_historical_data``. With no store set
the call is the channel's own. With one, the call is first checked by the
channel itself (nothing is fetched), then split per ticker into what the store
covers and what it lacks; only the missing ranges are fetched, by the
channel's own code, and written back; the frame is built by the same pipeline
from the stored and the fetched bars, so it equals the frame of a fetch
without the store.

What is stored: sessions that have closed on the exchange's wall clock (the
days before today there; today's partial bar and anything later are always
fetched). A series the vendor adjusts afterwards is revalidated per ticker at
most once per ``max_age`` by the channel's ``Rule.changed``; a change drops the
ticker's stored history.
"""

from __future__ import annotations

import datetime as _dt
import functools
import inspect
import json
import os
import threading
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd

from pelorin_data import _clockwork
from pelorin_data.store import _backend, _parts
from pelorin_data.store._parts import FETCHED_AT, Interval, Part
from pelorin_data.vendors import _frames, _history

STORE_ENV = "PELORIN_STORE"
MAX_AGE_ENV = "PELORIN_STORE_MAX_AGE"
MAX_AGE = 86_400.0  # seconds between two revalidations of a ticker's adjusted history
# The earliest calendar date anywhere: a day before it has closed on every exchange.
_EARLIEST_ZONE = "Etc/GMT+12"


class Rule(NamedTuple):
    """What a channel's stored bars mean, stated in the channel's package.

    ``storable(arguments)``: whether a call with these (bound, defaults applied)
    arguments may be served from the store; a variant the store does not key
    (another adjustment, another source folder) is fetched every time.
    ``changed(ticker, since, arguments)``: for a series the vendor adjusts
    afterwards, whether the vendor's history of ``ticker`` changed since the date
    ``since`` (one small request); None for a series that never changes.
    ``int_fields``: see below.
    """

    storable: Callable[[Mapping[str, Any]], bool] = lambda arguments: True
    changed: Optional[Callable[[str, _dt.date, Mapping[str, Any]], bool]] = None
    # Fields the vendor gives as integers, which a fetch beside other fields may hand over as floats: stored as
    # integers again, so that a request for them alone gets the vendor's integer column.
    int_fields: Tuple[str, ...] = ()


def location(store) -> Optional[str]:
    """The store a call uses: ``store`` when it is a str, the PELORIN_STORE setting when None, none for False."""
    if store is False:
        return None
    if store is None:
        store = os.environ.get(STORE_ENV) or None
        if store is None:
            return None
    elif type(store) is not str:
        raise TypeError(f"store must be a folder or an s3://bucket/prefix address (str), None or False, "
                        f"got {type(store).__name__}")
    if not store.strip():
        raise ValueError("store must name a folder or an s3://bucket/prefix address, got an empty text")
    if store.startswith("s3://") and not store[len("s3://"):].split("/", 1)[0]:
        raise ValueError(f"store {store!r} names no bucket: give s3://bucket/prefix")
    return store


def max_age() -> float:
    raw = os.environ.get(MAX_AGE_ENV)
    if raw is None or raw == "":
        return MAX_AGE
    try:
        value = float(raw)
    except ValueError:
        value = float("nan")
    if not value >= 0 or value == float("inf"):
        raise ValueError(f"Environment variable {MAX_AGE_ENV} must be a number of seconds, 0 or more, got {raw!r}")
    return value


_backends: Dict[str, _backend.Backend] = {}
_backends_lock = threading.Lock()


def backend(where: str) -> _backend.Backend:
    with _backends_lock:
        found = _backends.get(where)
        if found is None or where.startswith("s3://"):
            found = _backends[where] = _backend.open_backend(where)
        return found


def stored(source: str, rule: Rule):
    """Give a channel's ``get_historical_data`` the keyword-only ``store`` parameter and read through the store."""

    def wrap(function):
        signature = inspect.signature(function)
        parameters = list(signature.parameters.values())
        parameters.append(inspect.Parameter("store", inspect.Parameter.KEYWORD_ONLY, default=None,
                                            annotation="Optional[str]"))

        @functools.wraps(function)
        def get_historical_data(*args, store=None, **kwargs):
            where = location(store)
            if where is None:
                return function(*args, **kwargs)
            return _Call(source, rule, function, signature, args, kwargs, where).run()

        get_historical_data.__signature__ = signature.replace(parameters=parameters)  # type: ignore[attr-defined]
        get_historical_data.__store_rule__ = rule  # type: ignore[attr-defined]
        get_historical_data.__doc__ = (function.__doc__ or "").rstrip() + _STORE_DOC
        return get_historical_data

    return wrap


_STORE_DOC = """

    ``store``: a folder or an ``s3://bucket/prefix`` address of the bar store
    (default None: the PELORIN_STORE setting; False: no store for this call).
    Bars of closed sessions are kept there and served again without asking
    the vendor; the frame is the one a fetch without the store gives.
"""


def _upper(history: _history.History) -> pd.Timestamp:
    """The request's exclusive upper bound, within what pandas can hold."""
    step = pd.Timedelta(days=1) if history.daily else pd.Timedelta(1)
    if not history.hi_inclusive:
        return history.hi
    return history.hi + step if history.hi < pd.Timestamp.max - step else pd.Timestamp.max


def plan(function, args, kwargs) -> _history.History:
    """The call as the channel checks it, before it fetches anything."""
    token = _history._PLANNING.set(True)
    try:
        function(*args, **kwargs)
    except _history.Planned as planned:
        return planned.history
    finally:
        _history._PLANNING.reset(token)
    raise RuntimeError("the channel fetched without checking its request first")  # pragma: no cover


def fetch_ranges(function, arguments: Dict[str, Any], calls: List[Tuple[List[str], Interval, List[str]]],
                 daily: bool, progress) -> List[Tuple[_history.History, Dict[str, _history.Bars]]]:
    """The channel's own fetch of each (tickers, range, fields), the bars handed back as fetched.

    ``progress(done, total)`` counts tickers over all the fetches: 0 first, then as the channel reports.
    """
    kept: List[Tuple[_history.History, Dict[str, _history.Bars]]] = []
    total = sum(len(t) for t, _, _ in calls)
    done = [0]
    if progress is not None:
        progress(0, total)
    for tickers, (lo, hi), fields in calls:
        given = dict(arguments)
        given.update(tickers=list(tickers), flds=list(fields))
        if daily:
            given.update(start=lo.date(), end=(hi - pd.Timedelta(days=1)).date())
        else:
            given.update(start=lo.to_pydatetime(), end=(hi - pd.Timedelta(microseconds=1)).to_pydatetime(),
                         output_tz="UTC")
        if "progress" in given and progress is not None:
            offset = done[0]
            given["progress"] = lambda d, n, offset=offset: progress(offset + d, total) if d else None
        token = _history._KEEPING.set(kept)
        try:
            function(**given)
        finally:
            _history._KEEPING.reset(token)
        done[0] += len(tickers)
        if progress is not None and "progress" not in given:
            progress(done[0], total)
    return kept


def horizon(zone: Optional[str], now: Optional[pd.Timestamp] = None) -> pd.Timestamp:
    """Today's midnight on the exchange's wall clock: what comes before it has closed and may be stored."""
    now = pd.Timestamp.now(tz="UTC") if now is None else now
    return now.tz_convert(zone or _EARLIEST_ZONE).tz_localize(None).normalize()


class _Call:
    def __init__(self, source, rule, function, signature, args, kwargs, where):
        self.source, self.rule, self.function = source, rule, function
        self.args, self.kwargs = args, kwargs
        self.where = where
        self.signature = signature

    def run(self, fill_only: bool = False) -> Optional[pd.DataFrame]:
        history = plan(self.function, self.args, self.kwargs)
        bound = self.signature.bind(*self.args, **self.kwargs)
        bound.apply_defaults()
        arguments = dict(bound.arguments)
        if not self.rule.storable(arguments) or any(f in _parts.RESERVED for f in history.fields):
            if fill_only:
                raise ValueError(f"Channel `{self.source}` does not keep these bars in the store "
                                 f"(see its package for what it keeps)")
            return self.function(*self.args, **self.kwargs)
        store = backend(self.where)
        daily = history.daily
        freq = history.freq
        want = (history.lo, _upper(history))
        parts = read_parts(store, self.source, freq, history.tickers, want, daily, history.fields)
        if self.rule.changed is not None:
            self._revalidate(store, parts, arguments)
        gaps: Dict[str, List[Interval]] = {}
        fields_by_ticker: Dict[str, List[str]] = {}
        for ticker in history.tickers:
            mine = parts.get(ticker, [])
            # Ranges known to hold no bar count whatever the fields; an object's, for the fields it holds.
            empty = read_intervals(store.get(_parts.empty_key(self.source, freq, ticker)))
            have = _parts.union([*empty, *(i for p in mine if set(history.fields) <= set(p.fields) for i in p.covered)])
            gaps[ticker] = _parts.minus(want, have)
            stored_fields = [f for p in mine for f in p.fields]
            fields_by_ticker[ticker] = list(dict.fromkeys([*history.fields, *stored_fields]))
        calls: List[Tuple[List[str], Interval, List[str]]] = []
        grouped: Dict[Tuple[Tuple[Interval, ...], Tuple[str, ...]], List[str]] = {}
        for ticker in history.tickers:
            if gaps[ticker]:
                grouped.setdefault((tuple(gaps[ticker]), tuple(fields_by_ticker[ticker])), []).append(ticker)
        for (intervals, fields), tickers in grouped.items():
            calls.extend((tickers, interval, list(fields)) for interval in intervals)
        fetched: Dict[str, List[Tuple[Interval, _history.Bars]]] = {}
        progress = arguments.get("progress")
        got = fetch_ranges(self.function, arguments, calls, daily, progress) if calls else []
        for (tickers, interval, _), (sub, bars) in zip(calls, got):
            for ticker in sub.tickers:
                fetched.setdefault(ticker, []).append((interval, bars.get(ticker, _history.Bars(None))))
        if fetched:
            write(store, self.source, freq, daily, fetched, self.rule.int_fields)
            if self.rule.changed is not None:
                first = [t for t in fetched if not parts.get(t)]
                note_checked(store, self.source, first)
        elif progress is not None:
            # Every ticker served from the store: done at once.
            progress(0, len(history.tickers))
            progress(len(history.tickers), len(history.tickers))
        if fill_only:
            return None
        bars = assemble(history, parts, fetched, self.rule.int_fields)
        return _history.finish(history, bars)

    def _revalidate(self, store, parts: Dict[str, List[Part]], arguments) -> None:
        age = max_age()
        now = pd.Timestamp.now(tz="UTC").tz_localize(None)
        for ticker in [t for t, p in parts.items() if p]:
            checked = last_checked(store, self.source, ticker)
            if checked is not None and (now - checked).total_seconds() <= age:
                continue
            # Never checked (its record lost): since its first stored day, which a split before the fetch
            # makes drop it once, to be fetched again whole.
            first = min((a for p in parts[ticker] for a, _ in p.covered), default=now)
            since = (checked or first).date()
            if self.rule.changed(ticker, since - _dt.timedelta(days=1), arguments):
                clear(store, self.source, [ticker])
                parts[ticker] = []
            else:
                note_checked(store, self.source, [ticker], now)


def read_parts(store: _backend.Backend, source: str, freq: str, tickers: List[str], want: Interval,
               daily: bool, fields: List[str]) -> Dict[str, List[Part]]:
    """Every stored part of these tickers whose period meets ``want``, with the columns of ``fields``."""
    keys: List[Tuple[str, str]] = []
    for ticker in tickers:
        for key, _ in store.list(_parts.ticker_prefix(source, freq, ticker)):
            start = _parts.period_of(key, daily)
            if start is not None and start < want[1] and _parts.period_end(start, daily) > want[0]:
                keys.append((ticker, key))

    # Decoded one after the other on this thread: decoding holds the GIL (and pyarrow's own threads, still
    # running when the interpreter exits, would abort it).
    found: Dict[str, List[Part]] = {t: [] for t in tickers}
    for (ticker, key), data in zip(keys, store.get_many([k for _, k in keys])):
        part = None if data is None else _parts.decode(key, data, daily, fields)
        if part is not None and part.ticker == ticker:
            found[ticker].append(part)
    return found


def _unit(bars: _history.Bars) -> str:
    """The unit of a fetch's labels, as the channel gave them."""
    index = getattr(bars.frame, "index", None)
    return index.unit if isinstance(index, pd.DatetimeIndex) else "ns"


def _fresh_frame(bars: _history.Bars, daily: bool) -> Optional[pd.DataFrame]:
    if bars.frame is None or len(bars.frame) == 0:
        return None
    frame = _frames.as_frame(bars.frame)
    frame = frame.copy()
    if not daily and frame.index.tz is not None:
        frame.index = frame.index.tz_convert("UTC").tz_localize(None)
    frame.index = pd.DatetimeIndex(frame.index).as_unit("ns")
    return frame


def _as_ints(frame: pd.DataFrame, int_fields: Tuple[str, ...]) -> pd.DataFrame:
    for name in int_fields:
        if name in frame.columns and frame[name].dtype.kind == "f":
            values = frame[name].to_numpy()
            if np.isfinite(values).all() and (values == np.round(values)).all() and (abs(values) < 2**53).all():
                frame[name] = values.astype(np.int64)
    return frame


def write(store: _backend.Backend, source: str, freq: str, daily: bool,
          fetched: Mapping[str, List[Tuple[Interval, _history.Bars]]], int_fields: Tuple[str, ...] = ()) -> None:
    """The fetched bars of closed sessions, merged into their periods' objects; the ranges without a bar,
    where no object holds them, into the ticker's record of such ranges."""
    now = pd.Timestamp.now(tz="UTC")
    stamp = now.tz_localize(None)
    existing: Dict[str, set] = {}
    for ticker, pieces in fetched.items():
        for interval, bars in pieces:
            zone = bars.zone
            if not daily and not zone:
                continue  # intraday labels need the exchange's zone to be read back on its wall clock
            if bars.reason or bars.failure is not None:
                continue  # the vendor said why it had nothing, or did not answer: not a range known to hold no bars
            edge = horizon(zone, now)
            covered = _parts.clip([interval], interval[0], edge)
            if not covered:
                continue
            frame = _fresh_frame(bars, daily)
            if frame is not None and int_fields:
                frame = _as_ints(frame, int_fields)
            held = existing.get(ticker)
            if held is None:
                held = existing[ticker] = {k for k, _ in store.list(_parts.ticker_prefix(source, freq, ticker))}
            empty: List[Interval] = []
            for start in _parts.periods(covered[0][0], covered[0][1], daily):
                end = _parts.period_end(start, daily)
                mine = _parts.clip(covered, start, end)
                key = _parts.object_key(source, freq, ticker, start, daily)
                piece = None
                if frame is not None:
                    local = _parts.wall_clock(frame.index, zone, daily)
                    piece = frame[_parts.inside(local, mine)]
                if (piece is None or not len(piece)) and key not in held:
                    empty.extend(mine)  # no bar there and no object to tell it: the ticker's record of such ranges
                    continue
                if piece is not None:
                    piece = piece.assign(**{FETCHED_AT: stamp})
                merge_into(store, key, ticker, zone, mine, piece, daily, _unit(bars))
                held.add(key)
            if empty:
                note_empty(store, _parts.empty_key(source, freq, ticker), empty)


def merge_into(store: _backend.Backend, key: str, ticker: str, zone: Optional[str], covered: List[Interval],
               frame: Optional[pd.DataFrame], daily: bool, unit: str = "ns") -> None:
    """One object's bars replaced within ``covered`` by ``frame`` (None: no bars there), in one atomic write.

    An object holds one field set: bars fetched with other fields replace it
    (the old ones would read as NaN in the new fields and are fetched again when asked for).
    """
    with store.guard(key):
        for attempt in range(_MERGE_TRIES):
            data, tag = store.get_tagged(key)
            old = None if data is None else _parts.decode(key, data, daily)
            merged, kept = _merged(old, zone, covered, frame, daily)
            try:
                store.put(key, _parts.encode(Part.of_frame(key, ticker, zone, kept, merged, daily, unit)),
                          expect=_backend.NEW if data is None else tag)
                return
            except _backend.Conflict:
                if attempt == _MERGE_TRIES - 1:
                    raise RuntimeError(f"store object {key!r} kept changing while it was written "
                                       f"({_MERGE_TRIES} tries): another writer is filling it") from None


def note_empty(store: _backend.Backend, key: str, intervals: List[Interval]) -> None:
    """Ranges known to hold no bar, merged into the ticker's record (read, merge, write, as an object is)."""
    with store.guard(key):
        for _ in range(_MERGE_TRIES):
            data, tag = store.get_tagged(key)
            merged = _parts.union([*read_intervals(data), *intervals])
            body = json.dumps({"empty": [[a.isoformat(), b.isoformat()] for a, b in merged]}).encode()
            try:
                store.put(key, body, expect=_backend.NEW if data is None else tag)
                return
            except _backend.Conflict:
                continue
        # Another writer kept changing it: these ranges are asked for again next time, nothing is lost.


def read_intervals(data: Optional[bytes]) -> List[Interval]:
    if data is None:
        return []
    try:
        return [(pd.Timestamp(a), pd.Timestamp(b)) for a, b in json.loads(data)["empty"]]
    except (ValueError, KeyError, TypeError):
        return []  # a record this store cannot read tells nothing: those ranges are fetched


# Tries of one object's read, merge and conditional write while other writers replace it.
_MERGE_TRIES = 8


def _merged(old: Optional[Part], zone: Optional[str], covered: List[Interval], frame: Optional[pd.DataFrame],
            daily: bool) -> Tuple[pd.DataFrame, List[Interval]]:
    fields = None if frame is None else [c for c in frame.columns if c != FETCHED_AT]
    if old is not None and old.zone == zone and (fields is None or set(old.fields) == set(fields)):
        keep = old.frame[~_parts.inside(_parts.wall_clock(old.frame.index, zone, daily), covered)]
        pieces = [p for p in (keep, None if frame is None else frame[old.frame.columns]) if p is not None and len(p)]
        merged = pd.concat(pieces).sort_index(kind="stable") if pieces else old.frame.iloc[:0]
        return merged, _parts.union([*old.covered, *covered])
    if frame is not None:
        return frame, covered
    return pd.DataFrame({FETCHED_AT: pd.DatetimeIndex([])}, index=pd.DatetimeIndex([])), covered


def assemble(history: _history.History, parts: Mapping[str, List[Part]],
             fetched: Mapping[str, List[Tuple[Interval, _history.Bars]]],
             int_fields: Tuple[str, ...] = ()) -> Dict[str, _history.Bars]:
    """Each ticker's bars in the request's range and fields, labelled as the channel labels them.

    Laid out as the wide frame takes them (one array, field after field), from
    the stored arrays as they were read: no per-ticker DataFrame is built.
    """
    daily, fields = history.daily, history.fields
    out: Dict[str, _history.Bars] = {}
    for ticker in history.tickers:
        fetches = fetched.get(ticker, [])
        failure = next((b.failure for _, b in fetches if b.failure is not None), None)
        if failure is not None:
            out[ticker] = _history.Bars(None, failure=failure)  # a range left unanswered: none of its bars
            continue
        gaps = [i for i, _ in fetches]
        zone: Optional[str] = None
        reason: Optional[str] = None
        unit: Optional[str] = None
        pieces: List[Tuple[np.ndarray, List[np.ndarray]]] = []
        for part in parts.get(ticker, []):
            if not all(f in part.columns for f in fields):
                continue
            zone = part.zone
            unit = unit or part.unit
            labels, columns = part.labels, [part.columns[f] for f in fields]
            if gaps and len(labels):
                # What was fetched again replaces what was stored there.
                keep = ~_parts.inside(_parts.wall_clock(pd.DatetimeIndex(labels), zone, daily), gaps)
                labels, columns = labels[keep], [c[keep] for c in columns]
            pieces.append((labels, columns))
        for _, bars in fetches:
            zone = bars.zone or zone
            reason = reason or bars.reason
            frame = _fresh_frame(bars, daily)
            if frame is not None:
                unit = _unit(bars)  # what the channel gives now
                frame = _as_ints(frame[fields].copy(), int_fields) if int_fields else frame[fields]
                pieces.append((frame.index.to_numpy(), [frame[f].to_numpy() for f in fields]))
        pieces = [p for p in pieces if len(p[0])]
        if not pieces:
            out[ticker] = _history.Bars(None, zone, reason)
            continue
        out[ticker] = _laid_out(history, pieces, zone, unit or "ns")
    return out


def _laid_out(history: _history.History, pieces: List[Tuple[np.ndarray, List[np.ndarray]]],
              zone: Optional[str], unit: str) -> _history.Bars:
    fields = history.fields
    if len(pieces) == 1:
        labels, columns = pieces[0]
    else:
        labels = np.concatenate([p[0] for p in pieces])
        columns = [np.concatenate([p[1][i] for p in pieces]) for i in range(len(fields))]
    if len(labels) > 1 and not (labels[1:] > labels[:-1]).all():
        order = np.argsort(labels, kind="stable")
        labels, columns = labels[order], [c[order] for c in columns]
    index = pd.DatetimeIndex(labels)
    keep = history.in_range(_parts.wall_clock(index, zone, history.daily))
    if not keep.all():
        index, columns = index[keep], [c[keep] for c in columns]
    if not history.daily:
        index = _clockwork.process_intraday_timestamps(index.tz_localize("UTC").tz_convert(zone),
                                                       output_tz=history.output_tz)
    if index.unit != unit:
        index = index.as_unit(unit)
    kinds = {c.dtype for c in columns}
    if kinds <= {np.dtype(np.int64), np.dtype(np.float64)}:
        # As the channels lay theirs out: int64 when every field is, else float64.
        values = np.vstack([c.astype(np.float64 if len(kinds) > 1 else c.dtype, copy=False) for c in columns])
        return _history.Bars(_frames.LaidOut(index, values, list(fields)), zone, column=values.ravel())
    return _history.Bars(pd.DataFrame(dict(zip(fields, columns)), index=index), zone)


# -- revalidation records and clearing ---------------------------------------------------------------------------------


def last_checked(store: _backend.Backend, source: str, ticker: str) -> Optional[pd.Timestamp]:
    data = store.get(_parts.checks_key(source, ticker))
    if data is None:
        return None
    try:
        return pd.Timestamp(json.loads(data)["checked"])
    except (ValueError, KeyError, TypeError):
        return None


def note_checked(store: _backend.Backend, source: str, tickers: List[str],
                 when: Optional[pd.Timestamp] = None) -> None:
    when = pd.Timestamp.now(tz="UTC").tz_localize(None) if when is None else when
    for ticker in tickers:
        store.put(_parts.checks_key(source, ticker), json.dumps({"checked": when.isoformat()}).encode())


def clear(store: _backend.Backend, source: Optional[str], tickers: Optional[List[str]] = None) -> int:
    """Remove the stored bars of a channel (every channel when None), of ``tickers`` only when given."""
    prefix = "" if source is None else f"channel={_parts._quoted(source)}/"
    keys = [k for k, _ in store.list(prefix, records=True)]
    if tickers is not None:
        wanted = set(tickers)
        keys = [k for k in keys if _parts.ticker_of(k) in wanted]
    store.delete(keys)
    return sum(1 for k in keys if k.endswith(_backend.OBJECT_SUFFIX))
