from typing import Any, Callable, Dict, List, Optional, Tuple

def read_day_files(
    folder_fd: int, names: List[str], columns_for: Callable[[bytes], Optional[Tuple[int, ...]]]
) -> Dict[str, Any]: ...
