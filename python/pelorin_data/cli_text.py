"""What the command line shows people: the channels table and a channel's description, within 80 columns; and
the one line that tells a throttled call, which the MCP server's tool results word the same way."""

from __future__ import annotations

import json
import math
import textwrap
from typing import Any, Dict, List

WIDTH = 80
_INDENT = 2
# A throttled call names this many of its unanswered tickers, then how many more there are.
THROTTLED_NAMES = 5


def _wrap(text: str, indent: int, width: int = WIDTH) -> List[str]:
    pad = " " * indent
    return textwrap.wrap(text, width=width, initial_indent=pad, subsequent_indent=pad,
                         break_long_words=False, break_on_hyphens=False) or [pad.rstrip()]


def status_word(status: Dict[str, Any]) -> str:
    """A short status: "runnable", "no adapter", or the missing package."""
    if status["runnable"]:
        return "runnable"
    return "no adapter" if status.get("adapter") is False else f"needs {status.get('package') or 'a package'}"


def channels_table(channels: List[Dict[str, Any]], statuses: Dict[str, Dict[str, Any]]) -> str:
    """One block per channel: source, status and description on its first line, its operations below,
    the install hint of a channel that misses its vendor package under them."""
    source_width = max(len("source"), *(len(c["source"]) for c in channels))
    status_width = max(len("status"), *(len(status_word(statuses[c["source"]])) for c in channels))
    head = f"{'source':<{source_width}}  {'status':<{status_width}}  description"
    lines = [head, "-" * min(WIDTH, max(len(head), 40))]
    lead = source_width + status_width + 4
    for channel in channels:
        status = statuses[channel["source"]]
        first = f"{channel['source']:<{source_width}}  {status_word(status):<{status_width}}  "
        description = _wrap(channel["description"], lead)
        lines.append(first + description[0][lead:])
        lines += description[1:]
        lines += _wrap("operations: " + ", ".join(channel["operations"]), lead)
        if not status["runnable"] and status.get("adapter") is not False and status.get("install"):
            lines += _wrap(status["install"], lead)
    lines.append("")
    lines += _wrap("Details and parameters: pelorin-data describe SOURCE", 0)
    return "\n".join(lines) + "\n"


def _value(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)


# Parameter -> the run flag that sets it (see the command line's shortcuts) and a sample value.
_FLAGS = {"tickers": "--tickers", "flds": "--fields", "start": "--start", "end": "--end"}


def _example(source: str, op: Dict[str, Any]) -> List[str]:
    """A runnable-looking command for one operation, its required parameters filled with placeholders,
    broken into lines that a shell reads as one command."""
    words = ["pelorin-data", "run", source, op["name"]]
    for param in op["params"]:
        if param["required"]:
            placeholder = param["name"].upper()
            flag = _FLAGS.get(param["name"])
            words.append(f"{flag} {placeholder}" if flag else f"-p {param['name']}={placeholder}")
    lines, current = [], " " * _INDENT + "example:"
    for word in words:
        if len(current) + 1 + len(word) > WIDTH - 2:
            lines.append(current + " \\")
            current = " " * (_INDENT + 4) + word
        else:
            current += " " + word
    return lines + [current]


def describe_text(description: Dict[str, Any], status: Dict[str, Any]) -> str:
    """A channel's description for people: what it is, whether it runs here, its operations and parameters."""
    lines = _wrap(f"{description['source']}: {description['description']}", 0)
    state = "runnable here" if status["runnable"] else f"not runnable here: {status['reason']}"
    lines += _wrap(state, _INDENT)
    if not status["runnable"] and status.get("install"):
        lines += _wrap(status["install"], _INDENT)
    lines += ["", "Tickers:"] + _wrap(description["ticker_convention"], _INDENT)
    if description.get("notes"):
        lines += ["", "Notes:"]
        for note in description["notes"]:
            wrapped = _wrap(note, _INDENT + 2)
            lines += [" " * _INDENT + "- " + wrapped[0].lstrip()] + wrapped[1:]
    for op in description["operations"]:
        lines += [""] + _wrap(f"Operation {op['name']}: {op['description']}", 0)
        lines += _wrap(f"returns: {op['frame_schema']}", _INDENT)
        for param in op["params"]:
            need = "required" if param["required"] else f"default {_value(param['default'])}"
            text = f"{param['name']} ({param['type']}, {need})"
            if param["description"]:
                text += f": {param['description']}"
            wrapped = _wrap(text, _INDENT + 2)
            lines += [" " * _INDENT + "- " + wrapped[0].lstrip()] + wrapped[1:]
        lines += _example(description["source"], op)
    if description.get("docs_urls"):
        lines += ["", "Documentation:"]
        for link in description["docs_urls"]:
            lines += _wrap(f"{link['title']}: {link['url']}", _INDENT)
    lines += ["", f"As JSON: pelorin-data describe {description['source']} --json"]
    return "\n".join(lines) + "\n"


def throttled_text(exc) -> str:
    """One line for a call its vendor throttled (a ``VendorThrottled``): the vendor, the tickers left unanswered
    and the wait it suggests, e.g. "tushare is rate limiting requests: '600000.SH', '000001.SZ' still unanswered
    when the retry budget (its variable) ran out; try again in 2 s"."""
    from pelorin_data._errors import one_line_text
    from pelorin_data.vendors import registry

    causes = dict(exc.causes)
    # Tickers the vendor refused in the same call did get their answer; they are counted, not listed.
    unanswered = [t for t, cause in causes.items() if not str(cause).startswith("refused")]
    refused = len(causes) - len(unanswered)
    names = ", ".join(repr(t) for t in unanswered[:THROTTLED_NAMES])
    if len(unanswered) > THROTTLED_NAMES:
        names += f" and {len(unanswered) - THROTTLED_NAMES} more tickers"
    try:
        budget = f"the retry budget ({registry.setting(exc.vendor, 'retry_seconds').env})"
    except KeyError:
        budget = "the retry budget"
    text = f"{exc.vendor or 'the vendor'} is rate limiting requests: "
    text += f"{names} still unanswered when {budget} ran out" if names else f"{budget} ran out"
    if refused:
        text += f" ({refused} more refused)"
    wait = exc.retry_after
    if wait is not None and math.isfinite(wait) and wait > 0:
        text += f"; try again in {_seconds(wait)}"
    else:
        text += "; try again later"
    return one_line_text(text)


def _seconds(seconds: float) -> str:
    return f"{seconds:.3g} s" if seconds < 10 else f"{math.ceil(seconds)} s"
