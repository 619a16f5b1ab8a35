"""Time apply_intraday_index_level and process_intraday_timestamps on 1,000,000 rows.

Each compiled call is set against the pandas calls a caller would otherwise write
by hand, on the same data, and the results are checked for equality first.

    python bench/bench_intraday.py [--rows N] [--repeat R]
"""

import argparse
import time

import numpy as np
import pandas as pd

from pelorin_data import _clockwork as cw

FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def make_frame(rows, zone):
    per_field = rows // len(FIELDS)
    stamps = pd.date_range("2024-03-04 09:00", periods=per_field, freq="min")
    if zone is not None:
        stamps = stamps.tz_localize(zone)
    index = pd.MultiIndex.from_product([FIELDS, stamps], names=["FLDS", "DATETIME"])
    data = np.random.default_rng(0).standard_normal((len(index), 3))
    return pd.DataFrame(data, index=index, columns=["7203 JT", "6758 JT", "9984 JT"])


# ---------------------------------------------------------------- the hand-written pandas equivalents


def pandas_process(timestamps, exchange_tz=None, output_tz=None):
    ts = pd.DatetimeIndex(pd.to_datetime(timestamps))
    if ts.tz is not None:
        return ts.tz_convert("UTC").tz_localize(None) if output_tz == "UTC" else ts.tz_localize(None)
    if output_tz != "UTC":
        return ts
    placed = ts.tz_localize(exchange_tz, ambiguous="infer", nonexistent="shift_forward")
    return placed.tz_convert("UTC").tz_localize(None)


def pandas_apply(df, level_name, exchange_tz=None, output_tz=None):
    index = df.index
    processed = pandas_process(index.get_level_values(level_name), exchange_tz, output_tz)
    arrays = [processed if name == level_name else index.get_level_values(i) for i, name in enumerate(index.names)]
    return df.set_axis(pd.MultiIndex.from_arrays(arrays, names=index.names), axis=0)


# ---------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    cases = [
        ("aware Asia/Tokyo -> UTC", "Asia/Tokyo", {"output_tz": "UTC"}),
        ("aware Asia/Tokyo -> local", "Asia/Tokyo", {}),
        ("naive America/New_York -> UTC", None, {"exchange_tz": "America/New_York", "output_tz": "UTC"}),
    ]
    print(f"pandas {pd.__version__}, {args.rows:,} rows, best of {args.repeat}")
    print(f"{'case':34} {'function':30} {'compiled':>10} {'pandas':>10}")
    for label, zone, zones in cases:
        df = make_frame(args.rows, zone)
        values = df.index.get_level_values("DATETIME")

        ours = cw.process_intraday_timestamps(values, **zones)
        assert ours.equals(pandas_process(values, **zones))
        t_ours = best_of(args.repeat, lambda v=values, z=zones: cw.process_intraday_timestamps(v, **z))
        t_pd = best_of(args.repeat, lambda v=values, z=zones: pandas_process(v, **z))
        print(f"{label:34} {'process_intraday_timestamps':30} {t_ours * 1e3:8.1f}ms {t_pd * 1e3:8.1f}ms")

        out = cw.apply_intraday_index_level(df, "DATETIME", **zones)
        pd.testing.assert_frame_equal(out, pandas_apply(df, "DATETIME", **zones), check_index_type=False)
        t_ours = best_of(args.repeat, lambda df=df, z=zones: cw.apply_intraday_index_level(df, "DATETIME", **z))
        t_pd = best_of(args.repeat, lambda df=df, z=zones: pandas_apply(df, "DATETIME", **z))
        print(f"{label:34} {'apply_intraday_index_level':30} {t_ours * 1e3:8.1f}ms {t_pd * 1e3:8.1f}ms")


if __name__ == "__main__":
    main()
