from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence

import pandas as pd
from pelorin_data.fields import FIELD_MAPS as FIELD_MAPS

@dataclass(frozen=True)
class ParamSpec:
    name: str
    required: bool = False
    type: str = "any"
    description: str = ""
    default: Any = None

@dataclass(frozen=True)
class OperationSpec:
    name: str
    function: str
    description: str
    params: Sequence[ParamSpec] = ...
    frame_schema: str = "ohlcv_wide"
    convenience: Optional[str] = None

@dataclass(frozen=True)
class DocsLink:
    title: str
    url: str
    note: str = ""

@dataclass(frozen=True)
class ChannelCapability:
    source: str
    description: str
    ticker_convention: str
    operations: Sequence[OperationSpec]
    notes: Sequence[str] = ...
    field_map_key: Optional[str] = None
    docs_urls: Sequence[DocsLink] = ...
    search_hints: Sequence[str] = ...

_TICKERS: ParamSpec
_FLDS: ParamSpec
_START: ParamSpec
_END: ParamSpec
_FREQ: ParamSpec
_OUTPUT_TZ: ParamSpec
_DATASETS: ParamSpec

CHANNEL_CAPABILITIES: Dict[str, ChannelCapability]

def _doc(title: str, url: str, note: str = "") -> DocsLink: ...
def _p(
    name: str, *, required: bool = False, type: str = "any", description: str = "", default: Any = None
) -> ParamSpec: ...
def _docs_to_dict(doc: DocsLink) -> Dict[str, str]: ...
def _op_to_dict(op: OperationSpec) -> Dict[str, Any]: ...
def _channel_to_dict(cap: ChannelCapability) -> Dict[str, Any]: ...
def list_channels() -> List[Dict[str, Any]]: ...
def describe_channel(source: str) -> Dict[str, Any]: ...
def get_operation(source: str, operation: str) -> OperationSpec: ...
def unsupported_operation_message(source: str, convenience: str) -> str: ...
def catalog_as_dict() -> Dict[str, Any]: ...
def run_operation(source: str, operation: str, params: Optional[Dict[str, Any]] = None) -> pd.DataFrame: ...
