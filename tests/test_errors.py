"""The one-line error message shared by the command line and the MCP server."""

import os
import subprocess
import sys
import zoneinfo

import pandas as pd
import pytest
import redis

from pelorin_data._errors import ELLIPSIS, MAX_CHARS, one_line, one_line_text
from pelorin_data.api import sample_data_path
from pelorin_data.cli import error_line
from pelorin_data.mcp_server import ToolError


@pytest.mark.parametrize("exc, message", [
    # This package's and Python's own exceptions speak for themselves.
    (ValueError("Unknown channel `nope`. Known: localcsv"), "Unknown channel `nope`. Known: localcsv"),
    (TimeoutError("QMT Redis RPC timeout after 1.0s (op=ping)."), "QMT Redis RPC timeout after 1.0s (op=ping)."),
    (RuntimeError("Bridge reply to ping is not a JSON object"), "Bridge reply to ping is not a JSON object"),
    (FileNotFoundError(2, "No folder for ticker 'X' in csv_path", "/d/X"),
     "[Errno 2] No folder for ticker 'X' in csv_path: '/d/X'"),
    (ToolError("csv_path '/etc' is outside the permitted roots (/data)"),
     "csv_path '/etc' is outside the permitted roots (/data)"),
    # A dependency's exception, and a KeyError (its text is only the key), are named.
    (redis.ConnectionError("Error 111 connecting to 127.0.0.1:1."),
     "ConnectionError: Error 111 connecting to 127.0.0.1:1."),
    (pd.errors.OutOfBoundsDatetime("Out of bounds nanosecond timestamp: 1-01-01"),
     "OutOfBoundsDatetime: Out of bounds nanosecond timestamp: 1-01-01"),
    (zoneinfo.ZoneInfoNotFoundError("No time zone found with key Mars/Base"),
     "ZoneInfoNotFoundError: No time zone found with key Mars/Base"),
    (KeyError("Mars/Base"), "KeyError: Mars/Base"),
    # No text: the class name.
    (NotImplementedError(), "NotImplementedError"),
    (redis.TimeoutError(), "TimeoutError"),
    # One line: control characters escaped (a forged line shows as such), the ends stripped, spaces kept.
    (ValueError("bad ticker 'X\nerror: fake'\n"), "bad ticker 'X\\nerror: fake'"),
    (ValueError("a\tb\x1b[31m\x00c"), "a\\tb\\x1b[31m\\x00c"),
    (ImportError("needs mcp. Install with: pip install pelorin-data[mcp]  or  pip install mcp"),
     "needs mcp. Install with: pip install pelorin-data[mcp]  or  pip install mcp"),
], ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else None)
def test_one_rule_for_every_error(exc, message):
    assert one_line(exc) == message
    assert error_line(exc) == "error: " + message


def escaped(text):
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


@pytest.mark.parametrize("text", [
    "No folder for ticker '" + "A" * 1_000_000 + "' in csv_path (close names: 'AAPL')",
    "x" * (MAX_CHARS + 1),
    "\n" * 10_000 + "y" + "\x00" * 10_000 + "z",
    "ticker '" + "\x01" * 5000 + "' refused; accepted: letters, digits and .-_",
])
def test_a_long_message_keeps_its_head_and_tail(text):
    got = one_line_text(text)
    assert len(got) == MAX_CHARS and ELLIPSIS in got and got.isprintable()
    stripped = text.strip()
    assert got.startswith(escaped(stripped[:20])) and got.endswith(escaped(stripped[-20:]))


def test_a_message_at_the_limit_is_whole():
    assert one_line_text("x" * MAX_CHARS) == "x" * MAX_CHARS


def test_the_cli_caps_what_it_echoes():
    # A ticker of a megabyte reaches the user as one capped line.
    proc = subprocess.run(
        [sys.executable, "-m", "pelorin_data", "run", "localcsv", "get_historical_data",
         "-p", "tickers=[\"" + "Q" * 100_000 + "\"]", "-p", 'flds=["PX_LAST"]', "-p", "start=2024-03-04",
         "-p", "end=2024-03-05", "-p", "csv_path=" + os.path.join(sample_data_path(), "K_1D")],
        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert proc.returncode == 1 and proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1
    assert len(proc.stderr) <= len("error: ") + MAX_CHARS + 1 and ELLIPSIS in proc.stderr
