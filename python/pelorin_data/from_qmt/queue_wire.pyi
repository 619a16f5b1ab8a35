from typing import Any, Dict, Optional

import redis
from typing_extensions import disjoint_base

# Instances carry a C field beside their __dict__ (the longest BRPOP slice), so no other
# base with its own layout can be mixed in.
@disjoint_base
class QmtQueueWire:
    key_prefix: str
    timeout: float
    _r: redis.Redis
    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 6379,
        password: Optional[str] = None,
        db: int = 5,
        key_prefix: str = "pelorin:qmt",
        timeout: float = 30.0,
    ) -> None: ...
    @property
    def req_key(self) -> str: ...
    def res_key(self, req_id: str) -> str: ...
    def call(self, op: str, params: Optional[Dict[str, Any]] = None, timeout: Optional[float] = None) -> Any: ...
    def ping(self) -> Dict[str, Any]: ...
    def close(self) -> None: ...
