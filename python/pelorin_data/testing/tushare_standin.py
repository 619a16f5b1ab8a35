"""Moved to ``pelorin_data.vendors.tushare.standin``; this name still works and warns."""

import sys

from pelorin_data._moved import forward

_module = forward(
    "pelorin_data.testing.tushare_standin", "pelorin_data.vendors.tushare.standin"
)
if __name__ == "__main__":  # python -m with the old name
    sys.exit(_module.main())
