"""Moved to ``pelorin_data.vendors.futu.standin``; this name still works and warns."""

import sys

from pelorin_data._moved import forward

_module = forward(
    "pelorin_data.samples.futu_opend_standin", "pelorin_data.vendors.futu.standin"
)
if __name__ == "__main__":  # python -m with the old name
    sys.exit(_module.main())
