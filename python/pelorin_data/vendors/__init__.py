"""Per-channel vendor adapters, one module per channel, loaded by ``pelorin_data.api.load_api``.

Each module exposes the catalog's ``function`` names for its channel and
imports its vendor package only when the module itself is imported.
"""
