"""Old home of the vendor stand-ins, kept so that existing imports work (with a DeprecationWarning).

Each channel's stand-in now lives in its own package: ``pelorin_data.vendors.yahoo.standin``,
``pelorin_data.vendors.tushare.standin`` (and ``futu.standin``, ``qmt.standin``).
"""
