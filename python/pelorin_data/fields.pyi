from typing import Dict, Tuple

PX_OPEN: str
PX_HIGH: str
PX_LOW: str
PX_LAST: str
PX_VOLUME: str
PX_TURNOVER: str
NUM_TRDS: str
OHLCV_FIELDS: Tuple[str, str, str, str, str]
YAHOO_FLD_TO_VENDOR: Dict[str, str]
TUSHARE_FLD_TO_VENDOR: Dict[str, str]
XTDATA_FLD_TO_VENDOR: Dict[str, str]
QMT_FLD_TO_VENDOR: Dict[str, str]
FUTU_FLD_TO_VENDOR: Dict[str, str]
FUTU_SNAPSHOT_FLD_TO_VENDOR: Dict[str, str]
VENDOR_BAR_TO_PX: Dict[str, str]
PX_TO_OHLCV: Dict[str, str]
FIELD_MAPS: Dict[str, Dict[str, str]]

def invert_map(mapping: Dict[str, str]) -> Dict[str, str]: ...
