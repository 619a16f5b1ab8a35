"""Runnable examples shipped with the package: ``python -m pelorin_data.samples.localcsv_example``,
``python -m pelorin_data.samples.vendor_standins_example``.

The vendor stand-ins moved into their channels' packages (``python -m pelorin_data.vendors.qmt.standin``,
``python -m pelorin_data.vendors.futu.standin``, and likewise ``yahoo`` and ``tushare``); the old names here
still work and warn.
"""
