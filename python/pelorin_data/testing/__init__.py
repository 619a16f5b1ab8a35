"""Local stand-ins for vendor servers, so a channel can be tried and tested without an account.

Each stand-in is a small HTTP server on the loopback interface that speaks the
vendor's own wire protocol to the vendor's own client, with deterministic
synthetic data. Nothing here reaches the network.

- ``pelorin_data.testing.yahoo_standin``: Yahoo Finance's chart API for yfinance.
- ``pelorin_data.testing.tushare_standin``: Tushare Pro's JSON API for the tushare client.
"""
