"""Translate canonical fields for a vendor, then finish a vendor-shaped daily frame."""

import pandas as pd

from pelorin_data import fields
from pelorin_data.coerce import coerce_historical_ohlcv, map_px_fields_to_vendor, rename_vendor_bars_to_px

requested = ["PX_OPEN", "PX_LAST", "PX_VOLUME"]
print("requested:", requested)
print("tushare columns:", map_px_fields_to_vendor(requested, fields.TUSHARE_FLD_TO_VENDOR))
print("yahoo columns:  ", map_px_fields_to_vendor(requested, fields.YAHOO_FLD_TO_VENDOR))

# A vendor-shaped frame: one row per ticker and bar, the vendor's own column names,
# zone-aware timestamps as some vendors return them.
bars = pd.DataFrame(
    {
        "ticker": ["HK.00700"] * 3 + ["HK.09988"] * 3,
        "date": list(pd.date_range("2024-03-04 16:10", periods=3, tz="Asia/Hong_Kong")) * 2,
        "open": [290.0, 292.4, 288.8, 72.1, 72.6, 71.9],
        "close": [292.0, 289.6, 291.2, 72.5, 71.8, 72.3],
        "volume": [1.8e7, 2.1e7, 1.6e7, 3.4e7, 2.9e7, 3.1e7],
    }
)
canonical = rename_vendor_bars_to_px(bars)
long = canonical.melt(id_vars=["ticker", "date"], var_name="FLDS")
wide = long.pivot_table(index=["FLDS", "date"], columns="ticker", values="value").rename_axis(["FLDS", "DATE"])
wide.columns.name = None

frame = coerce_historical_ohlcv(
    wide, freq="1d", exchange_tz="Asia/Hong_Kong",
    frame_schema="ohlcv_wide",
)
print()
print(frame)
print()
print("pelorin_meta:", frame.attrs["pelorin_meta"])
