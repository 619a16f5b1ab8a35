"""Runnable examples shipped with the package: ``python -m pelorin_data.samples.localcsv_example``,
``python -m pelorin_data.samples.qmt_bridge_simulator``."""
