"""Daily and intraday queries on the bundled (synthetic) sample data, through ``run_operation``.

    python -m pelorin_data.samples.localcsv_example

Prints each frame and its ``pelorin_meta`` record; piped into a reader that stops early
(``| head``), it stops quietly with exit status 141. The intraday queries read the
last minutes of Friday 2024-03-08 and the first minutes of Monday 2024-03-11 for
CBOT corn: the United States moved to daylight-saving time in between, so the
exchange-local times line up day to day while the UTC times move by one hour.
"""

import os
import sys

import pandas as pd

from pelorin_data.api import sample_data_path
from pelorin_data.capabilities import run_operation
from pelorin_data.vendors.localcsv import DAILY_LAYOUT_MARK

pd.set_option("display.width", 120)
pd.set_option("display.max_rows", 40)

SAMPLE = sample_data_path()
DAILY = os.path.join(SAMPLE, DAILY_LAYOUT_MARK)  # a path holding this mark is read as daily bars
MINUTES = os.path.join(SAMPLE, "K_1M")


def show(title: str, frame: pd.DataFrame) -> None:
    print(f"== {title}")
    print(frame)
    print("pelorin_meta:", frame.attrs["pelorin_meta"])
    print()


def main() -> None:
    show(
        "daily bars, (FLDS, DATE) x ticker",
        run_operation(
            "localcsv",
            "get_historical_data",
            {
                "tickers": ["FUT.CBOT.ZC", "HK.00700", "US.AAPL"],
                "flds": ["PX_OPEN", "PX_LAST", "PX_VOLUME"],
                "start": "2024-03-04",
                "end": "2024-03-08",
                "csv_path": DAILY,
            },
        ),
    )

    around_dst = {
        "tickers": ["FUT.CBOT.ZC"],
        "flds": ["PX_LAST", "PX_VOLUME", "NUM_TRDS"],
        "start": "2024-03-08 13:17",
        "end": "2024-03-11 08:33",
        "csv_path": MINUTES,
    }
    show("1-minute bars, exchange-local (Chicago) time", run_operation("localcsv", "get_historical_data", around_dst))
    show(
        "the same bars in UTC: 19:xx on Friday (UTC-6), 13:xx on Monday (UTC-5)",
        run_operation("localcsv", "get_historical_data", {**around_dst, "output_tz": "UTC"}),
    )

    show(
        "two exchanges in UTC, bars labelled by their start, long OHLCV rows",
        run_operation(
            "localcsv",
            "get_historical_data",
            {
                "tickers": ["HK.00700", "FUT.CBOT.ZC"],
                "flds": ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"],
                "start": "2024-03-11 09:30",
                "end": "2024-03-11 09:33",
                "csv_path": MINUTES,
                "output_tz": "UTC",
                "bar_convention": "start",
                "return_ohlcv": True,
            },
        ),
    )


if __name__ == "__main__":
    try:
        main()
        sys.stdout.flush()  # a reader gone away is found here, not in the interpreter's last flush
    except BrokenPipeError:
        # The reader has what it wanted (| head): stop quietly, as Unix tools do, with SIGPIPE's status.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        sys.exit(128 + 13)
