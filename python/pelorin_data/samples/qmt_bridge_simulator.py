"""Moved to ``pelorin_data.vendors.qmt.standin``; this name still works and warns."""

import sys

from pelorin_data._moved import forward

_module = forward(
    "pelorin_data.samples.qmt_bridge_simulator", "pelorin_data.vendors.qmt.standin"
)
if __name__ == "__main__":  # python -m with the old name
    sys.exit(_module.main())
