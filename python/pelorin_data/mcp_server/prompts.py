"""Prompts for the common workflows: find the channel that holds the data, then fetch history for tickers."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Optional, Tuple

from pelorin_data.mcp_server.settings import ToolError


@dataclass(frozen=True)
class Prompt:
    name: str
    title: str
    description: str
    arguments: Tuple[Tuple[str, str, bool], ...]  # (name, description, required)
    text: Callable[[Dict[str, str]], str]


def _find_channel(args: Dict[str, str]) -> str:
    return (
        f"I need this market data: {args['need']}\n\n"
        "1. Call list_channels and keep the channels that run on this server.\n"
        "2. Pick the one whose description, ticker convention and operations fit; call describe_channel "
        "for it to read its notes, operations and parameters.\n"
        "3. Say which channel and operation you chose and why, and which tickers and fields you will ask for "
        "(fields use the canonical names such as PX_LAST and PX_VOLUME), before you fetch anything."
    )


def _fetch_history(args: Dict[str, str]) -> str:
    source = args.get("source") or ""
    fields = args.get("fields") or "PX_LAST"
    choose = (f"Use the {source} channel; call describe_channel with source {source!r} for its parameters."
              if source else "Call list_channels and pick a runnable channel that serves these tickers; "
                             "call describe_channel for it.")
    return (
        f"Fetch daily history of {args['tickers']} (fields {fields}) from {args['start']} to {args['end']}.\n\n"
        f"1. {choose}\n"
        "2. Call its <source>__get_historical_data tool with tickers and flds as lists, start and end as "
        "YYYY-MM-DD, and any parameter the channel requires (localcsv: a csv_path from localcsv__list_tickers).\n"
        "3. A result over the server's row limit comes in pages: while page.next_offset is not null, call "
        "again with offset set to it.\n"
        "4. Report what you got: rows per ticker, the first and last date, and pelorin_meta's freq, "
        "output_tz and exchange_tz. A ticker without bars in the range is an error naming it: say so."
    )


PROMPTS: Dict[str, Prompt] = {p.name: p for p in (
    Prompt("find_channel", "Find the channel for some data",
           "Which channel of this server holds the data you need, and how to call it.",
           (("need", "The data wanted, in words (e.g. 'daily closes of Tencent and Apple for March 2024')", True),),
           _find_channel),
    Prompt("fetch_history", "Fetch history for tickers",
           "Daily history of some tickers over a date range, every page of it, with what the frame says of itself.",
           (("tickers", "Tickers, comma-separated (e.g. HK.00700,US.AAPL)", True),
            ("start", "First date, YYYY-MM-DD", True),
            ("end", "Last date (inclusive), YYYY-MM-DD", True),
            ("fields", "Fields, comma-separated (default PX_LAST)", False),
            ("source", "Channel key, if known (e.g. localcsv)", False)),
           _fetch_history),
)}


def prompt_text(name: str, arguments: Optional[Dict[str, str]]) -> Tuple[Prompt, str]:
    """The prompt of ``name`` filled with ``arguments``; ToolError naming what is unknown or missing."""
    prompt = PROMPTS.get(name)
    if prompt is None:
        raise ToolError(f"Unknown prompt {name!r}. Known: {', '.join(PROMPTS)}")
    given = dict(arguments or {})
    known = [a[0] for a in prompt.arguments]
    unknown = sorted(set(given) - set(known))
    if unknown:
        raise ToolError(f"Prompt {name!r} takes no argument {unknown[0]!r}. Arguments: {', '.join(known)}")
    missing = [a[0] for a in prompt.arguments if a[2] and not str(given.get(a[0]) or "").strip()]
    if missing:
        raise ToolError(f"Prompt {name!r} needs the argument(s) {', '.join(missing)}")
    return prompt, prompt.text(given)
