from typing import Any, Dict, Iterable, Optional, Union

import pandas as pd
from pelorin_data._clockwork import attach_pelorin_meta as attach_pelorin_meta
from pelorin_data._clockwork import is_intraday_freq as is_intraday_freq
from pelorin_data._clockwork import normalize_daily_index as normalize_daily_index
from pelorin_data.fields import PX_TO_OHLCV as PX_TO_OHLCV
from pelorin_data.fields import VENDOR_BAR_TO_PX as VENDOR_BAR_TO_PX

def rename_with_map(df: pd.DataFrame, mapping: Dict[str, str], *, columns: bool = True) -> pd.DataFrame: ...
def rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame: ...
def map_px_fields_to_vendor(flds: Iterable[Any], mapping: Dict[str, str]) -> list: ...
def coerce_historical_ohlcv(
    df: pd.DataFrame,
    *,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
    exchange_tz: Optional[Union[str, Dict[str, str]]] = None,
    frame_schema: Optional[str] = None,
) -> pd.DataFrame: ...
def px_to_ohlcv_columns(df: pd.DataFrame, extra: Optional[Dict[str, str]] = None) -> pd.DataFrame: ...
