"""The s3 channel's synthetic sample: made up, deterministic from a seed, never market data.

Four datasets for the package's sample tickers, each in three monthly
partitions (``SAMPLE_AS_OF``): supplier, customer and competitor relations
(undated: one row per pair) and economist estimates (dated: one row per
estimate date, metric and fiscal year). Names are borrowed only so that the
tickers look familiar; the numbers are seeded random values.
"""

from __future__ import annotations

import datetime as _dt
import random
from typing import Iterator, List, Tuple

import pandas as pd

SAMPLE_TICKERS = ("HK.00700", "US.AAPL", "FUT.CBOT.ZC", "600000.SH", "000001.SZ")
SAMPLE_AS_OF = (_dt.date(2024, 1, 31), _dt.date(2024, 2, 29), _dt.date(2024, 3, 29))
SAMPLE_BUCKET = "pelorin-sample"
SEED = 20240131

_COUNTERPARTS = ("US.MSFT", "US.NVDA", "HK.09988", "HK.03690", "US.TSM", "600519.SH", "000858.SZ", "US.ADM")
_METRICS = ("EPS", "REVENUE")


def sample_partitions(seed: int = SEED) -> Iterator[Tuple[str, _dt.date, pd.DataFrame]]:
    """(dataset, as_of date, frame) of every sample partition, in layout order; the same seed, the same frames."""
    for number, day in enumerate(SAMPLE_AS_OF):
        rng = random.Random(seed * 31 + number)
        for dataset in ("supplier", "customer", "competitor"):
            yield dataset, day, _relations(rng, dataset)
        yield "economist_estimate", day, _estimates(rng, day)


def _relations(rng: random.Random, dataset: str) -> pd.DataFrame:
    rows: List[dict] = []
    column = {"supplier": "supplier_ticker", "customer": "customer_ticker", "competitor": "competitor_ticker"}[dataset]
    for ticker in SAMPLE_TICKERS:
        others = [c for c in _COUNTERPARTS if c != ticker]
        for other in rng.sample(others, rng.randint(1, 3)):
            row = {"ticker": ticker, column: other}
            if dataset == "competitor":
                row["overlap_score"] = round(rng.uniform(0.1, 0.9), 3)
            else:
                row["revenue_share"] = round(rng.uniform(0.01, 0.3), 4)
                row["relationship_years"] = rng.randint(1, 15)
            rows.append(row)
    return pd.DataFrame(rows)


def _estimates(rng: random.Random, as_of: _dt.date) -> pd.DataFrame:
    rows: List[dict] = []
    dates = [as_of - _dt.timedelta(days=7 * k) for k in range(3, -1, -1)]
    for ticker in SAMPLE_TICKERS:
        base = {m: rng.uniform(1.0, 50.0) if m == "EPS" else rng.uniform(1e3, 5e5) for m in _METRICS}
        for day in dates:
            for metric in _METRICS:
                rows.append({
                    "ticker": ticker,
                    "date": pd.Timestamp(day),
                    "metric": metric,
                    "fiscal_year": as_of.year,
                    "estimate": round(base[metric] * (1 + rng.uniform(-0.05, 0.05)), 4),
                    "analysts": rng.randint(3, 40),
                })
    frame = pd.DataFrame(rows)
    frame["date"] = frame["date"].astype("datetime64[ns]")
    return frame
