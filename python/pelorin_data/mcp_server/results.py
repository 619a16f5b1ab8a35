"""Operation results as the agent receives them: structured rows and a short text rendering."""

from __future__ import annotations

import datetime as _dt
import json
import math
from typing import Any, Dict, Optional, Tuple

TEXT_ROWS = 20
TIME_NAMES = ("DATE", "DATETIME")


def json_safe(value: Any, date_only: bool = False) -> Any:
    """A JSON value for one cell or record: NaN and NaT become null, times ISO text."""
    import numpy as np
    import pandas as pd

    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (np.bool_,)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [json_safe(v) for v in value]
    if value is pd.NaT or value is pd.NA:
        return None
    if isinstance(value, (pd.Timestamp, _dt.datetime)):
        stamp = pd.Timestamp(value)
        if date_only and stamp.tzinfo is None and stamp == stamp.normalize():
            return stamp.date().isoformat()
        return value.isoformat()
    if isinstance(value, (_dt.date, _dt.time)):
        return value.isoformat()
    try:
        if pd.isna(value):
            return None
    except (TypeError, ValueError):
        pass
    return str(value)


def time_axis(frame) -> Optional[Any]:
    """The times of a frame's rows: its DATE or DATETIME level, else its date or datetime column; None without."""
    index_names = list(frame.index.names)
    for name in TIME_NAMES:
        if name in index_names:
            return frame.index.get_level_values(name)
    for name in TIME_NAMES:
        if name.lower() in frame.columns:
            return frame[name.lower()]
    return None


def page(frame, max_rows: int, offset: int) -> Tuple[Any, Dict[str, Any]]:
    """The rows of one page of ``frame`` and what it holds of the whole.

    A frame with a time axis is paged by time: a page holds every row (every field,
    every ticker) of its times, as many whole times as fit in ``max_rows`` (at least
    one), and ``offset`` counts the times of the pages before it. Rows keep the
    frame's order. A frame without times is paged by rows.
    """
    import numpy as np
    import pandas as pd

    times = time_axis(frame)
    if times is None:
        kept = frame.iloc[offset:offset + max_rows]
        following = offset + len(kept)
        cut = {"offset": offset, "unit": "rows", "total": len(frame),
               "next_offset": following if following < len(frame) else None}
        return kept, cut
    codes, distinct = pd.factorize(pd.Index(times), sort=True, use_na_sentinel=False)
    per_time = np.bincount(codes, minlength=len(distinct))
    fits = np.cumsum(per_time[offset:]) <= max_rows
    count = max(1, int(fits.sum())) if offset < len(distinct) else 0
    wanted = np.zeros(len(distinct), dtype=bool)
    wanted[offset:offset + count] = True
    kept = frame[wanted[codes]]
    following = offset + count
    cut = {"offset": offset, "unit": "times", "total": len(distinct),
           "next_offset": following if following < len(distinct) else None}
    if count:
        date_only = times.name == "DATE" or times.name == "date"
        cut["first"] = json_safe(distinct[offset], date_only=date_only)
        cut["last"] = json_safe(distinct[following - 1], date_only=date_only)
    return kept, cut


# How the text part of a result shows its page: the first rows as a table, or every row as CSV or Markdown.
TEXT_FORMATS = ("table", "csv", "markdown")

_PAGE_SCHEMA = {
    "type": "object",
    "properties": {"offset": {"type": "integer", "minimum": 0}, "unit": {"enum": ["rows", "times"]},
                   "total": {"type": "integer", "minimum": 0}, "next_offset": {"type": ["integer", "null"]},
                   "first": {}, "last": {}},
    "required": ["offset", "unit", "total", "next_offset"],
}
# The structured result of an operation: one page of a frame, or a value that is no frame.
FRAME_RESULT_SCHEMA = {
    "type": "object",
    "oneOf": [
        {"properties": {
            "pelorin_meta": {"type": ["object", "null"]},
            "index": {"type": "array", "items": {"type": "string"}},
            "columns": {"type": "array"},
            "rows": {"type": "array", "items": {"type": "array"}},
            "row_count": {"type": "integer", "minimum": 0},
            "truncated": {"type": "boolean"},
            "page": _PAGE_SCHEMA,
        }, "required": ["pelorin_meta", "index", "columns", "rows", "row_count", "truncated"],
         "additionalProperties": False},
        {"properties": {"value": {}}, "required": ["value"], "additionalProperties": False},
    ],
}


def _markdown(frame) -> str:
    """A Markdown table of ``frame`` with its index levels as the first columns; pipes in cells escaped."""
    flat = frame.reset_index() if not _plain_index(frame) else frame
    cells = [[str(c) for c in flat.columns]] + [[_md(v) for v in row] for row in flat.itertuples(index=False)]
    lines = ["| " + " | ".join(cells[0]) + " |", "|" + "---|" * len(cells[0])]
    lines += ["| " + " | ".join(row) + " |" for row in cells[1:]]
    return "\n".join(lines)


def _md(value) -> str:
    text = "" if value is None else str(json_safe(value))
    return " ".join(text.replace("|", "\\|").split())


def _plain_index(frame) -> bool:
    import pandas as pd

    return isinstance(frame.index, pd.RangeIndex) and frame.index.name is None


class PageTooLarge(ValueError):
    """One time (or row) of a frame alone takes more bytes than a page may hold."""


def result_bytes(structured: Dict[str, Any], text: str) -> int:
    """About what ``structured`` and ``text`` take in the JSON message that carries them to the client."""
    encoded = json.dumps(structured, ensure_ascii=False, separators=(",", ":")) + json.dumps(text, ensure_ascii=False)
    return len(encoded.encode("utf-8")) + _ENVELOPE_BYTES


# The JSON-RPC envelope and content wrapper around a result, generously: ids, field names, the type tags.
_ENVELOPE_BYTES = 1024


def frame_result(result: Any, max_rows: int, label: str, offset: int = 0, text_format: str = "table",
                 max_bytes: Optional[int] = None):
    """Structured content and a short text rendering of one page of an operation's result (see ``page``).

    A page holds at most ``max_rows`` rows and, with ``max_bytes``, at most that many bytes
    of structured content and text together: a client's transport refuses a message over
    its own limit (the SDK's HTTP client: 1 MiB per event) however few rows it holds.
    When one time (or row) alone is over ``max_bytes``, ``PageTooLarge`` is raised.
    """
    import pandas as pd

    if isinstance(result, pd.Series):
        result = result.to_frame()
    if not isinstance(result, pd.DataFrame):
        value = json_safe(result)
        return {"value": value}, json.dumps(value, ensure_ascii=False)[:2000]
    limit, by_bytes = max_rows, False
    while True:
        structured, text, held = _page_result(result, limit, label, offset, text_format, by_bytes)
        size = result_bytes(structured, text)
        if max_bytes is None or size <= max_bytes:
            return structured, text
        if held <= 1:
            unit = "time" if time_axis(result) is not None else "row"
            raise PageTooLarge(
                f"{label}: one {unit} of the result takes {size} bytes, more than a page may hold "
                f"({max_bytes} bytes, --max-page-bytes): read the whole frame as a resource (CSV or Parquet)")
        # Fewer rows in proportion, with a margin; whole times are kept, so the next try may hold fewer still.
        rows = len(structured["rows"])
        limit, by_bytes = max(1, min(rows - 1, int(rows * max_bytes / size * 0.9))), True


def _page_result(result, max_rows: int, label: str, offset: int, text_format: str, by_bytes: bool):
    """The structured content and text of the page of at most ``max_rows`` rows, and how many times
    (or rows, for a frame without times) it holds."""
    import pandas as pd

    index = result.index
    plain_index = isinstance(index, pd.RangeIndex) and index.name is None
    names = [] if plain_index else [n if n is not None else f"level_{i}" for i, n in enumerate(index.names)]
    head, cut = page(result, max_rows, offset)
    held = (cut["next_offset"] if cut["next_offset"] is not None else cut["total"]) - cut["offset"]
    rows = []
    index_values = [] if plain_index else list(head.index)
    cells = head.to_numpy(dtype=object).tolist()
    # Calendar dates are the DATE level of a wide frame and the date column of a long one.
    dated = [c == "date" for c in result.columns]
    for i, values in enumerate(cells):
        row = []
        if names:
            key = index_values[i] if isinstance(index_values[i], tuple) else (index_values[i],)
            row = [json_safe(v, date_only=(n == "DATE")) for n, v in zip(names, key, strict=True)]
        rows.append(row + [json_safe(v, date_only=d) for v, d in zip(values, dated, strict=True)])
    meta = json_safe(result.attrs.get("pelorin_meta"))
    truncated = len(head) < len(result)
    structured = {
        "pelorin_meta": meta,
        "index": names,
        "columns": [json_safe(c) for c in result.columns],
        "rows": rows,
        "row_count": len(result),
        "truncated": truncated,
    }
    if truncated:
        structured["page"] = cut
    shown = min(len(head), TEXT_ROWS) if text_format == "table" else len(head)
    if text_format == "csv":
        table = head.to_csv(index=not plain_index).rstrip("\n")
    elif text_format == "markdown":
        table = _markdown(head)
    else:
        with pd.option_context("display.width", 160, "display.max_columns", 12):
            table = head.iloc[:shown].to_string()
    text = f"{label}: {len(result)} rows x {len(result.columns)} columns"
    if truncated:
        text += f"; this page: {len(rows)} rows, " + _page_text(cut, "--max-page-bytes" if by_bytes else "--max-rows")
    if shown < len(rows):
        text += f" (first {shown} shown here, {len(rows)} in the structured result)"
    text += f"\n{table}\npelorin_meta: {json.dumps(meta, ensure_ascii=False)}"
    return structured, text, held


def _page_text(cut: Dict[str, Any], limit: str) -> str:
    unit = cut["unit"]
    if "first" in cut:
        span = f"{unit} {cut['first']} to {cut['last']}"
    else:
        span = f"{unit} from {cut['offset']}"
    text = f"{span} of {cut['total']} {unit} ({limit})"
    if cut["next_offset"] is not None:
        text += f"; the rest: call again with offset={cut['next_offset']}"
    return text
