"""Operation results as the agent receives them: structured rows and a short text rendering."""

from __future__ import annotations

import datetime as _dt
import json
import math
from typing import Any

TEXT_ROWS = 20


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


def frame_result(result: Any, max_rows: int, label: str):
    """Structured content and a short text rendering of an operation's result."""
    import pandas as pd

    if isinstance(result, pd.Series):
        result = result.to_frame()
    if not isinstance(result, pd.DataFrame):
        value = json_safe(result)
        return {"value": value}, json.dumps(value, ensure_ascii=False)[:2000]
    index = result.index
    plain_index = isinstance(index, pd.RangeIndex) and index.name is None
    names = [] if plain_index else [n if n is not None else f"level_{i}" for i, n in enumerate(index.names)]
    head = result.iloc[:max_rows]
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
    structured = {
        "pelorin_meta": meta,
        "index": names,
        "columns": [json_safe(c) for c in result.columns],
        "rows": rows,
        "row_count": len(result),
        "truncated": len(result) > max_rows,
    }
    shown = min(len(result), TEXT_ROWS, max_rows)
    with pd.option_context("display.width", 160, "display.max_columns", 12):
        table = result.iloc[:shown].to_string()
    text = f"{label}: {len(result)} rows x {len(result.columns)} columns"
    if shown < len(result):
        text += f" (first {shown} shown here; {len(rows)} in the structured result"
        text += ", truncated by --max-rows)" if structured["truncated"] else ")"
    text += f"\n{table}\npelorin_meta: {json.dumps(meta, ensure_ascii=False)}"
    return structured, text
