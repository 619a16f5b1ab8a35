"""The vendor layer: one package per channel, loaded by ``pelorin_data.api.load_api``.

Each channel package (``localcsv``, ``qmt``, ``yahoo``, ``tushare``, ``futu``) is the api
object of its channel: its functions carry the catalog's operation ``function`` names, and
it imports its vendor client only when it is itself imported. Beside the adapter it holds
its stand-in of the vendor's server (``<channel>.standin``, runnable with ``python -m``)
and, where the adapter is large, its modules split by job.

``registry`` says per channel what the catalog does not: the vendor package and install
hint, the adapter module, the operator settings with their environment variables, the
choices and the keyword-only extras. ``_inputs`` and ``_frames`` hold the input rules and
frame building every channel shares.
"""
