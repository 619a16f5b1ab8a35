from typing import Dict

QMT_FLD_TO_VENDOR: Dict[str, str]
FLDS: Dict[str, str]
