"""Generate the synthetic K-line CSV tree bundled as ``pelorin_data/sample_data``.

Every number is made up: a seeded random walk per ticker, so the same script
always writes the same bytes. Run it again after changing the tickers or the
calendar below and commit the result together with this script:

    python samples/make_sample_data.py            # writes python/pelorin_data/sample_data
    python samples/make_sample_data.py --out DIR  # somewhere else

Layout written (see sample_data/README.md):

    K_1D/<ticker>/ohlcv.csv          one row per trading day, column ``date``
    K_1M/<ticker>/<YYYYMMDD>.csv     one file per day, column ``datetime`` holding
                                     the exchange-local END of each 1-minute bar
"""

from __future__ import annotations

import argparse
import datetime as dt
import random
from dataclasses import dataclass
from pathlib import Path

DEFAULT_OUT = Path(__file__).resolve().parent.parent / "python" / "pelorin_data" / "sample_data"

# Five weeks of weekdays. Holidays are ignored on purpose: the data is synthetic.
FIRST_DAY = dt.date(2024, 2, 26)
LAST_DAY = dt.date(2024, 3, 29)

# 1-minute bars for these days. The United States moves its clocks forward on
# Sunday 2024-03-10, so the Chicago ticker sits at UTC-6 on the first two days
# and at UTC-5 on the third: a UTC query across them shows the shift.
INTRADAY_DAYS = (dt.date(2024, 3, 7), dt.date(2024, 3, 8), dt.date(2024, 3, 11))


@dataclass(frozen=True)
class Instrument:
    ticker: str
    start_price: float
    tick: float  # price increment; prices are rounded to it
    decimals: int
    daily_volume: int
    lot: int  # volumes are multiples of it
    daily_vol: float  # daily return standard deviation
    turnover: bool  # write a ``turnover`` column (traded value)
    count_column: str  # name of the trade-count column: num_trds or num_ticks
    sessions: tuple[tuple[str, str], ...] = ()  # intraday sessions, local HH:MM open-close


INSTRUMENTS = (
    # CBOT corn, cents per bushel; day session 08:30-13:20 Chicago time.
    Instrument("FUT.CBOT.ZC", 430.0, 0.25, 2, 120_000, 1, 0.012, False, "num_ticks", (("08:30", "13:20"),)),
    # Hong Kong: morning and afternoon sessions, HKD, lots of 100.
    Instrument(
        "HK.00700", 290.0, 0.2, 1, 18_000_000, 100, 0.018, True, "num_trds", (("09:30", "12:00"), ("13:00", "16:00"))
    ),
    Instrument("US.AAPL", 180.0, 0.01, 2, 55_000_000, 1, 0.014, False, "num_trds"),
    # Two Shanghai/Shenzhen codes in the Big QMT spelling, served by the bridge simulator.
    Instrument("600000.SH", 7.10, 0.01, 2, 30_000_000, 100, 0.011, True, "num_trds"),
    Instrument("000001.SZ", 9.50, 0.01, 2, 80_000_000, 100, 0.013, True, "num_trds"),
)


def weekdays(first: dt.date, last: dt.date):
    day = first
    while day <= last:
        if day.weekday() < 5:
            yield day
        day += dt.timedelta(days=1)


def minute_labels(day: dt.date, sessions) -> list[dt.datetime]:
    """End labels of every 1-minute bar of the day's sessions (open+1 .. close)."""
    labels = []
    for open_text, close_text in sessions:
        t = dt.datetime.combine(day, dt.time.fromisoformat(open_text))
        close = dt.datetime.combine(day, dt.time.fromisoformat(close_text))
        while t < close:
            t += dt.timedelta(minutes=1)
            labels.append(t)
    return labels


class Walk:
    """Seeded price path of one instrument, rounded to its tick."""

    def __init__(self, inst: Instrument):
        self.inst = inst
        self.rng = random.Random(f"pelorin-sample:{inst.ticker}")
        self.price = inst.start_price

    def round(self, price: float) -> float:
        tick = self.inst.tick
        return round(max(tick, round(price / tick) * tick), self.inst.decimals)

    def step(self, sigma: float) -> float:
        self.price = self.round(self.price * (1.0 + self.rng.gauss(0.0, sigma)))
        return self.price

    def volume(self, mean: float) -> int:
        lot = self.inst.lot
        lots = max(1, round(self.rng.lognormvariate(0.0, 0.35) * mean / lot))
        return lots * lot

    def bar(self, sigma: float, mean_volume: float) -> dict:
        open_ = self.price
        path = [open_] + [self.step(sigma / 2.0) for _ in range(4)]
        close = path[-1]
        volume = self.volume(mean_volume)
        trades = max(1, round(volume / (self.inst.lot * self.rng.uniform(2.0, 6.0))))
        bar = {
            "open": open_,
            "high": max(path),
            "low": min(path),
            "close": close,
            "volume": volume,
            self.inst.count_column: trades,
        }
        if self.inst.turnover:
            bar["turnover"] = round(volume * sum(path) / len(path), 2)
        return bar


def aggregate(bars: list[dict], inst: Instrument) -> dict:
    day = {
        "open": bars[0]["open"],
        "high": max(b["high"] for b in bars),
        "low": min(b["low"] for b in bars),
        "close": bars[-1]["close"],
        "volume": sum(b["volume"] for b in bars),
        inst.count_column: sum(b[inst.count_column] for b in bars),
    }
    if inst.turnover:
        day["turnover"] = round(sum(b["turnover"] for b in bars), 2)
    return day


def columns(inst: Instrument, time_column: str) -> list[str]:
    cols = [time_column, "open", "high", "low", "close", "volume"]
    if inst.turnover:
        cols.append("turnover")
    cols.append(inst.count_column)
    return cols


def format_row(values: dict, cols: list[str], inst: Instrument) -> str:
    out = []
    for col in cols:
        v = values[col]
        if col in ("open", "high", "low", "close"):
            out.append(f"{v:.{inst.decimals}f}")
        elif col == "turnover":
            out.append(f"{v:.2f}")
        else:
            out.append(str(v))
    return ",".join(out)


def write_csv(path: Path, cols: list[str], rows: list[str]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(",".join(cols) + "\n" + "\n".join(rows) + "\n", encoding="ascii", newline="\n")


def generate(out: Path) -> list[Path]:
    written = []
    for inst in INSTRUMENTS:
        walk = Walk(inst)
        daily_rows = []
        daily_cols = columns(inst, "date")
        for day in weekdays(FIRST_DAY, LAST_DAY):
            # Overnight gap, then the day itself.
            walk.step(inst.daily_vol / 3.0)
            if inst.sessions and day in INTRADAY_DAYS:
                labels = minute_labels(day, inst.sessions)
                per_bar_sigma = inst.daily_vol / len(labels) ** 0.5
                bars = [walk.bar(per_bar_sigma, inst.daily_volume / len(labels)) for _ in labels]
                minute_cols = columns(inst, "datetime")
                rows = [
                    format_row({"datetime": label.strftime("%Y-%m-%d %H:%M:%S"), **bar}, minute_cols, inst)
                    for label, bar in zip(labels, bars, strict=True)
                ]
                path = out / "K_1M" / inst.ticker / f"{day:%Y%m%d}.csv"
                write_csv(path, minute_cols, rows)
                written.append(path)
                day_bar = aggregate(bars, inst)
            else:
                day_bar = walk.bar(inst.daily_vol, inst.daily_volume)
            daily_rows.append(format_row({"date": day.isoformat(), **day_bar}, daily_cols, inst))
        path = out / "K_1D" / inst.ticker / "ohlcv.csv"
        write_csv(path, daily_cols, daily_rows)
        written.append(path)
    return written


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT, help="root folder to write (default: %(default)s)")
    args = parser.parse_args(argv)
    written = generate(args.out)
    total = sum(p.stat().st_size for p in written)
    print(f"wrote {len(written)} CSV files, {total / 1024:.0f} KiB, under {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
