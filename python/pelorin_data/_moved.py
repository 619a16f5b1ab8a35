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
    warnings.warn(f"{old} has moved to {new}; import it from there", DeprecationWarning, stacklevel=3)
    if old in sys.modules:
        sys.modules[old] = module
    return module
