from typing import Any, Dict, List, Optional, Tuple

BLOCK_BYTES: int
MAX_LINE_BYTES: int
LARGE_FILE_BYTES: int
TIME_TEMPLATES: Tuple[bytes, ...]
YEAR_SPAN: Tuple[int, int]

def read_day_files(
    folder_fd: int, names: List[str], layouts: Dict[bytes, Optional[Tuple[int, ...]]]
) -> Dict[str, Any]: ...
def read_daily_files(
    root: str,
    files: List[Tuple[str, Optional[bytes]]],
    layouts: Dict[bytes, Optional[Tuple[int, ...]]],
    first_day: int,
    last_day: int,
) -> List[Dict[str, Any]]: ...
