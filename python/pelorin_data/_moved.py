"""Old import names of modules that moved: each still works, and warns once per import."""

from __future__ import annotations

import importlib
import sys
import warnings
from types import ModuleType


def forward(old: str, new: str) -> ModuleType:
    """Make ``old`` an alias of module ``new`` with a DeprecationWarning; returns ``new``.

    Imported under the old name, the old module's entry in ``sys.modules`` becomes
    the new module itself, so every attribute (private ones included) is found.
    """
    module = importlib.import_module(new)
    if sys._getframe(1).f_globals.get("__name__") == "__main__":
        # Run with ``python -m old``: the warning is the old module's own, which Python shows by default
        # (attributed to the runner's frame instead, it would be hidden).
        warnings.warn(f"{old} has moved to {new}; run python -m {new}", DeprecationWarning, stacklevel=2)
        return module
    warnings.warn(f"{old} has moved to {new}; import it from there", DeprecationWarning, stacklevel=3)
    if old in sys.modules:
        sys.modules[old] = module
    return module
