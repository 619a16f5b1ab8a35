"""The yahoo and tushare channels against local stand-ins of the vendors' servers: no account, no network.

    pip install 'pelorin-data[yahoo,tushare]'
    python -m pelorin_data.samples.vendor_standins_example

The real vendor clients (yfinance, tushare) build the requests and parse the
replies; only the server is local, on 127.0.0.1, serving small synthetic bars.
With a real account, leave out the stand-ins: unset ``SESSION`` (yahoo) and
the tushare channel's API address variable, and give your own Tushare token.
"""

import os
import tempfile

import pandas as pd
import yfinance as yf

from pelorin_data.capabilities import run_operation
from pelorin_data.vendors.tushare.standin import TushareStandin, synthetic_daily, trading_days
from pelorin_data.vendors.yahoo.standin import YahooStandin, session_minutes, synthetic_bars
from pelorin_data.vendors import registry, yahoo

pd.set_option("display.width", 120)
pd.set_option("display.max_rows", 30)


def show(title: str, frame: pd.DataFrame) -> None:
    print(f"== {title}")
    print(frame)
    print("pelorin_meta:", frame.attrs["pelorin_meta"])
    print()


def yahoo_part() -> None:
    # yfinance caches ticker zones on disk: keep this demo's cache out of the user's own.
    yf.set_tz_cache_location(tempfile.mkdtemp(prefix="pelorin-yfinance-"))
    with YahooStandin() as server:
        server.add_symbol(
            "AAPL",
            "America/New_York",
            {
                "1d": synthetic_bars(["2024-03-07", "2024-03-08", "2024-03-11", "2024-03-12"], seed=1),
            },
        )
        server.add_symbol(
            "0700.HK",
            "Asia/Hong_Kong",
            {
                "1d": synthetic_bars(["2024-03-07", "2024-03-08"], seed=2, start_price=300.0),
                # Hong Kong's lunch break: no bars between 12:00 and 13:00.
                "5m": synthetic_bars(
                    session_minutes("2024-03-08", [("11:30", "12:00"), ("13:00", "13:30")], "5min"),
                    seed=3,
                    start_price=300.0,
                ),
            },
            currency="HKD",
            exchange="HKG",
        )
        yahoo.SESSION = server.session()
        try:
            show(
                "yahoo daily, (FLDS, DATE) x ticker",
                run_operation(
                    "yahoo",
                    "get_historical_data",
                    {
                        "tickers": ["AAPL", "0700.HK"],
                        "flds": ["PX_OPEN", "PX_LAST", "PX_VOLUME"],
                        "start": "2024-03-07",
                        "end": "2024-03-12",
                    },
                ),
            )
            for output_tz in (None, "UTC"):
                show(
                    f"yahoo 5-minute bars around the lunch break, output_tz={output_tz!r}",
                    run_operation(
                        "yahoo",
                        "get_historical_data",
                        {
                            "tickers": ["0700.HK"],
                            "flds": ["PX_LAST"],
                            "start": "2024-03-08",
                            "end": "2024-03-08",
                            "freq": "5M",
                            "output_tz": output_tz,
                        },
                    ),
                )
            show(
                "yahoo snapshot, ticker x field",
                run_operation(
                    "yahoo",
                    "get_data",
                    {
                        "tickers": ["AAPL", "0700.HK"],
                        "flds": ["PX_LAST", "PX_VOLUME"],
                    },
                ),
            )
        finally:
            yahoo.SESSION = None


def tushare_part() -> None:
    token = "demo-token"  # the stand-in's; a real token comes from the channel's token variable or token=
    url_env = registry.setting("tushare", "api_url").env
    with TushareStandin(token=token) as server:
        for seed, code in enumerate(("600000.SH", "000001.SZ")):
            server.add_daily(synthetic_daily(code, trading_days("20240102", "20240131"), seed=seed))
        previous = os.environ.get(url_env)
        os.environ[url_env] = server.url
        # The tushare client posts with requests, which would send even loopback traffic to a configured proxy.
        os.environ["NO_PROXY"] = ",".join(filter(None, [os.environ.get("NO_PROXY"), "127.0.0.1"]))
        try:
            show(
                "tushare daily (vol in lots, amount in thousands of yuan)",
                run_operation(
                    "tushare",
                    "get_historical_data",
                    {
                        "tickers": ["600000.SH", "000001.SZ"],
                        "flds": ["PX_LAST", "PX_VOLUME", "PX_TURNOVER"],
                        "start": "2024-01-02",
                        "end": "2024-01-12",
                        "token": token,
                    },
                ),
            )
            print("request seen by the stand-in:", {k: v for k, v in server.requests[-1].items() if k != "token"})
        finally:
            if previous is None:
                os.environ.pop(url_env, None)
            else:
                os.environ[url_env] = previous


if __name__ == "__main__":
    yahoo_part()
    tushare_part()
