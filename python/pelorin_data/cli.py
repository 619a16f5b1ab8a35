"""Command line for people and agents: the channel catalog, tool definitions, and running operations.

    pelorin-data channels
    pelorin-data describe SOURCE
    pelorin-data catalog [-o FILE]
    pelorin-data tools [--available] [--format mcp|anthropic|openai] [-o FILE]
    pelorin-data run SOURCE OPERATION [-p NAME=VALUE ...] [--params JSON] [-o TARGET] [--format FMT]
    pelorin-data mcp [--http HOST:PORT] [--csv-root DIR ...]

Every error caused by the input or by an unreachable service is reported as one
line ``error: <message>`` on stderr with exit status 1; a vendor that rate limits
the call past its retries, with exit status 75 (``THROTTLED_STATUS``), the line
naming the vendor, the tickers left unanswered and the wait it suggests. ``--debug``
shows the traceback instead. A reader that closes its end of the output early (``| head``)
ends the command quietly with exit status 141, as a Unix tool ended by SIGPIPE.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import difflib
import errno
import importlib.metadata
import json
import os
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence

from pelorin_data.frame_output import (
    FORMATS,
    ReaderGone,
    Terminated,
    choose_format,
    has_meta,
    meta_text,
    render,
    table_is_slow,
    write_atomic,
    write_stdout,
    write_target,
)

__all__ = ["main", "write_atomic", "write_target"]

# Catalog types whose -p value is kept as text when it is not of the JSON kind the
# type also allows: `-p start=20240304` is the text "20240304", not a number.
_TEXT_UNLESS = {
    "str": (),
    "str|dict": (dict,),
}

# Catalog types of list parameters: a -p value that is no JSON list is read as a comma list.
_LIST_KINDS = ("list[str]", "list[str]|str")

# The exit status of a command whose reader went away (| head): that of a Unix tool ended by SIGPIPE.
PIPE_CLOSED_STATUS = 128 + 13
# The exit status of a call its vendor throttled: sysexits' EX_TEMPFAIL, a failure that trying later may mend.
THROTTLED_STATUS = 75

# The latest calendar date on Earth is the one at UTC+14 (Kiribati's Line Islands).
_LATEST_OFFSET = datetime.timezone(datetime.timedelta(hours=14))


def _dump_json(obj: Any) -> str:
    return json.dumps(obj, indent=2, ensure_ascii=False) + "\n"


def _write(text: str, path: Optional[str]) -> None:
    data = text.encode("utf-8")

    def fill(dest: Any) -> None:
        if isinstance(dest, str):
            with open(dest, "wb") as fh:
                fh.write(data)
        else:
            dest.write(data)

    write_target(path, fill)


def tool_definitions(fmt: str = "anthropic", available: bool = False) -> List[Dict[str, Any]]:
    """One function-calling tool per channel operation, in catalog order (see ``pelorin_data.agent_tools``)."""
    from pelorin_data.agent_tools import tool_definitions as build

    return build(fmt, available=available)


def tickers_text(csv_path: Optional[str]) -> str:
    """The localcsv tickers under ``csv_path`` (default: the bundled sample folders), one per line with its dates."""
    from pelorin_data.api import sample_data_path
    from pelorin_data.vendors.localcsv import layout

    if csv_path is None:
        root = sample_data_path()
        folders = [os.path.join(root, name) for name in sorted(os.listdir(root))
                   if os.path.isdir(os.path.join(root, name))]
    else:
        folders = [os.path.expanduser(csv_path)]
        if not os.path.isdir(folders[0]):
            raise FileNotFoundError(errno.ENOENT, "csv_path is not a folder", csv_path)
    lines = []
    for folder in folders:
        found = layout.list_tickers(folder)
        lines.append(f"{folder} ({layout.layout_name(folder)}, {len(found)} ticker{'' if len(found) == 1 else 's'})")
        width = max((len(t["ticker"]) for t in found), default=0)
        lines += [f"  {t['ticker']:<{width}}  {t['first']} .. {t['last']}" for t in found]
    return "\n".join(lines) + "\n"


def _statuses() -> Dict[str, Dict[str, Any]]:
    """Each channel's status, with whether this release has its adapter and the vendor package it needs."""
    from pelorin_data.api import channel_statuses
    from pelorin_data.vendors import registry

    return {s["source"]: {**s, "adapter": registry.has_adapter(s["source"]),
                          "package": registry.channel(s["source"]).package} for s in channel_statuses()}


def channels_table() -> str:
    from pelorin_data import cli_text
    from pelorin_data.capabilities import list_channels

    return cli_text.channels_table(list_channels(), _statuses())


def describe_text(source: str) -> str:
    from pelorin_data import cli_text
    from pelorin_data.capabilities import describe_channel

    description = describe_channel(source)
    return cli_text.describe_text(description, _statuses()[source])


def _param_value(name: str, raw: str, kind: Optional[str]) -> Any:
    """A -p value: JSON when it parses, else text; the catalog type of the parameter decides ties."""
    try:
        value = json.loads(raw)
    except json.JSONDecodeError:
        parsed = False
        value = raw
    else:
        parsed = True
    if kind == "bool":
        if not parsed or type(value) is not bool:
            raise ValueError(f"Parameter `{name}` takes true or false, got {raw!r}")
        return value
    if kind in _LIST_KINDS and not isinstance(value, list):
        # A plain comma list, as people type it: -p tickers=HK.00700,US.AAPL
        if kind == "list[str]" or "," in raw:
            return [item.strip() for item in raw.split(",") if item.strip()]
        return raw
    if kind in _TEXT_UNLESS and not isinstance(value, _TEXT_UNLESS[kind]):
        return raw
    return value


def _operation(source: str, operation: str):
    """The catalog's record of one operation, or None when the catalog has no such operation or channel."""
    from pelorin_data.capabilities import get_operation

    try:
        return get_operation(source, operation)
    except (ValueError, TypeError):
        return None


def operation_params(source: str, operation: str) -> Optional[Dict[str, Any]]:
    """The catalog's parameter records of one operation by name, or None when there is no such operation."""
    op = _operation(source, operation)
    return None if op is None else {p.name: p for p in op.params}


def accepted_params(source: str, operation: str) -> Optional[Dict[str, str]]:
    """Name -> type label of every parameter ``run`` takes for one operation, or None when there is no such operation.

    The catalog's parameters, then the adapter's keyword-only extras that a command line can give
    (not the callables).
    """
    from pelorin_data.vendors import registry

    op = _operation(source, operation)
    if op is None:
        return None
    accepted = {p.name: p.type for p in op.params}
    accepted.update((n, t) for n, t in registry.extras(source, op.name).items() if t != "callable")
    return accepted


def _no_such_operation(source: str, operation: str) -> Optional[ValueError]:
    """The refusal of an operation a known channel does not have, in the command line's words."""
    from pelorin_data.capabilities import CHANNEL_CAPABILITIES

    channel = CHANNEL_CAPABILITIES.get(source)
    if channel is None:
        return None  # run_operation names the channels it knows
    names = [op.name for op in channel.operations]
    close = difflib.get_close_matches(operation, names, n=1)
    hint = f" Did you mean `{close[0]}`?" if close else ""
    return ValueError(
        f"Channel `{source}` has no operation `{operation}`.{hint} Available: {', '.join(names)}; "
        f"see: pelorin-data describe {source}"
    )


def check_param_names(source: str, operation: str, names: Sequence[str], declared: Dict[str, Any]) -> None:
    """Refuse a parameter the operation does not take, listing the ones it does."""
    for name in names:
        if name not in declared:
            close = difflib.get_close_matches(name, list(declared), n=1)
            hint = f" Did you mean `{close[0]}`?" if close else ""
            raise ValueError(
                f"Operation `{source}.{operation}` has no parameter {name!r}.{hint} "
                f"Parameters: {', '.join(declared)}"
            )


def parse_params(
    pairs: Sequence[str],
    params_json: Optional[str],
    parser: argparse.ArgumentParser,
    types: Optional[Dict[str, str]] = None,
) -> Dict[str, Any]:
    """Parameters from --params and -p NAME=VALUE pairs (which override it).

    ``types`` maps parameter names to catalog type labels: a "str" parameter keeps
    its -p value as text, a "bool" one takes only true or false.
    """
    types = types or {}
    params: Dict[str, Any] = {}
    if params_json is not None:
        try:
            loaded = json.loads(params_json)
        except json.JSONDecodeError as exc:
            parser.error(f"--params is not valid JSON: {exc}")
        if not isinstance(loaded, dict):
            parser.error("--params must be a JSON object")
        params.update(loaded)
    for pair in pairs:
        name, sep, raw = pair.partition("=")
        if not sep or not name:
            parser.error(f"-p expects NAME=VALUE, got {pair!r}")
        params[name] = _param_value(name, raw, types.get(name))
    return params


def _stdout_is_terminal(out: Optional[str]) -> bool:
    return (out is None or out == "-") and sys.stdout.isatty()


def _refuse_binary_on_terminal(out: Optional[str], fmt: Optional[str]) -> None:
    terminal = _stdout_is_terminal(out)
    if choose_format(fmt, out, terminal) == "parquet" and terminal:
        raise ValueError("--format parquet is binary: give -o FILE.parquet or redirect standard output")


def _print_frame(result: Any, out: Optional[str], fmt: Optional[str] = None) -> None:
    """Write ``result`` to ``out`` (None or ``-``: standard output) in ``fmt`` (see pelorin_data.frame_output)."""
    import pandas as pd

    terminal = _stdout_is_terminal(out)
    if not isinstance(result, (pd.DataFrame, pd.Series)):
        if out is not None or fmt not in (None, "json"):
            raise TypeError(f"operation returned {type(result).__name__}, which cannot be written as a frame")
        write_stdout(json.dumps(result, indent=2, ensure_ascii=False, default=str) + "\n")
        return
    _refuse_binary_on_terminal(out, fmt)
    fmt = choose_format(fmt, out, terminal)
    progress = None
    if fmt == "table" and not terminal and table_is_slow(result):
        rows, columns = (len(result), 1) if result.ndim == 1 else result.shape
        print(f"note: a table of {rows} row{'' if rows == 1 else 's'} and {columns} column{'' if columns == 1 else 's'}"
              " is slow to write; --format csv is many times faster", file=sys.stderr, flush=True)
        if sys.stderr.isatty():
            progress = progress_line(sys.stderr, "columns")
    write_target(out, render(result, fmt, whole=not terminal, progress=progress))
    if fmt == "csv" and has_meta(result):
        # CSV has no place for it: the record goes beside the data, never into it.
        print("pelorin_meta: " + meta_text(result), file=sys.stderr)


def error_line(exc: BaseException) -> str:
    """The one-line report of an error: ``error: <message>``, the message as ``pelorin_data._errors`` words it
    (a throttled call's as ``cli_text.throttled_text`` does)."""
    from pelorin_data._errors import VendorThrottled, one_line

    if isinstance(exc, VendorThrottled):
        from pelorin_data.cli_text import throttled_text

        return "error: " + throttled_text(exc)
    return "error: " + one_line(exc)


def error_status(exc: BaseException) -> int:
    """The exit status of a command that ended in ``exc``: THROTTLED_STATUS for a throttled call, else 1."""
    from pelorin_data._errors import VendorThrottled

    return THROTTLED_STATUS if isinstance(exc, VendorThrottled) else 1


# Flags for the parameters most operations take: flag, parameter, help.
SHORTCUTS = (
    ("--tickers", "tickers", "tickers, comma-separated"),
    ("--fields", "flds", "fields, comma-separated, e.g. PX_LAST,PX_VOLUME (canonical names in any case)"),
    ("--start", "start", "first date, e.g. 2024-03-04"),
    ("--end", "end", "last date (inclusive), e.g. 2024-03-08; without it, a history reads to today in the "
                     "exchange's zone"),
    ("--store", "store", "the bar store a history reads through: a folder or s3://bucket/prefix (default: the "
                         "PELORIN_STORE setting)"),
)

RUN_EXAMPLES = """examples:
  pelorin-data run localcsv get_historical_data --tickers HK.00700,US.AAPL --fields PX_LAST,PX_VOLUME \\
      --start 2024-03-04 --end 2024-03-08 -p csv_path=DIR
  pelorin-data run yahoo get_historical_data --tickers AAPL --fields PX_LAST --start 2024-03-04 --end 2024-03-08
  pelorin-data run qmt get_datasets --tickers 600000.SH -p datasets=Balance -o balance.csv

VALUE of -p is JSON when it parses (true, 5, ["a","b"], {"k":"v"}), else text; a list parameter
also takes a comma list (a,b). DIR: a folder of K-line files (pelorin-data describe localcsv).
Each operation's parameters: pelorin-data describe SOURCE."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="pelorin-data", description="pelorin_data channel catalog and dispatcher")
    parser.add_argument("--version", action="version", version="%(prog)s " + importlib.metadata.version("pelorin-data"))
    parser.add_argument("--debug", action="store_true", help="show the traceback of an error")
    # Also accepted after the subcommand; SUPPRESS keeps the subparser from resetting it.
    debug = argparse.ArgumentParser(add_help=False)
    debug.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    sub.add_parser("channels", parents=[debug], help="table of every channel: source, status, description, operations")

    p = sub.add_parser("describe", parents=[debug], help="one channel: notes, operations and their parameters")
    p.add_argument("source", help="channel key, e.g. localcsv (see: pelorin-data channels)")
    p.add_argument("--json", action="store_true", help="the full description as JSON")

    p = sub.add_parser("tickers", parents=[debug], help="the tickers of a localcsv folder, with their first and last dates")
    p.add_argument("csv_path", nargs="?", metavar="CSV_PATH",
                   help="a folder of ticker folders (default: each folder of the bundled sample data)")

    p = sub.add_parser("catalog", parents=[debug], help="the whole catalog with its output contract, as JSON")
    p.add_argument("-o", "--output", metavar="FILE")

    p = sub.add_parser("tools", parents=[debug], help="tool definitions for language-model function calling, as JSON")
    p.add_argument("-o", "--output", metavar="FILE")
    p.add_argument("--available", action="store_true", help="only the channels that can run here")
    p.add_argument("--format", choices=("mcp", "anthropic", "openai"), default="anthropic",
                   help="mcp: inputSchema; anthropic (default): input_schema; openai: function tools")

    p = sub.add_parser("run", parents=[debug], help="run a channel operation and print its frame",
                       epilog=RUN_EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source", help="channel key, e.g. localcsv (see: pelorin-data channels)")
    p.add_argument("operation", help="operation of the channel, e.g. get_historical_data "
                                     "(see: pelorin-data describe SOURCE)")
    for flag, name, what in SHORTCUTS:
        p.add_argument(flag, dest=f"shortcut_{name}", metavar="VALUE", help=f"{what} (the same as -p {name}=VALUE)")
    p.add_argument("-p", "--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter; VALUE is read as JSON when it parses, else as text "
                        "(a parameter of type str always keeps VALUE as text; a bool takes true or false)")
    p.add_argument("--params", metavar="JSON", help="parameters as one JSON object (-p entries override it)")
    p.add_argument("-o", "--output", metavar="TARGET",
                   help="write the frame to TARGET instead of standard output ('-'); a regular file is replaced "
                        "atomically, a device or fifo is written in place")
    p.add_argument("--format", choices=FORMATS, default=None,
                   help="csv, json (records with pelorin_meta), parquet (needs pyarrow) or table; default: by the "
                        "extension of -o, else table on a terminal and csv otherwise")

    from pelorin_data.vendors.s3 import command as s3_command

    s3_command.add_parser(sub, [debug])

    from pelorin_data.store import command as store_command

    store_command.add_parser(sub, [debug])

    from pelorin_data import mcp_server

    p = sub.add_parser("mcp", parents=[debug],
                       help="serve the runnable channels to agents over MCP (stdio, or HTTP with --http)")
    mcp_server.add_arguments(p)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    status = 0
    try:
        if args.command == "channels":
            write_stdout(channels_table())
        elif args.command == "describe":
            from pelorin_data.capabilities import describe_channel

            write_stdout(_dump_json(describe_channel(args.source)) if args.json else describe_text(args.source))
        elif args.command == "tickers":
            write_stdout(tickers_text(args.csv_path))
        elif args.command == "catalog":
            from pelorin_data.capabilities import catalog_as_dict

            _write(_dump_json(catalog_as_dict()), args.output)
        elif args.command == "tools":
            _write(_dump_json(tool_definitions(args.format, args.available)), args.output)
        elif args.command == "run":
            _run(args, parser)
        elif args.command == "s3":
            from pelorin_data.vendors.s3 import command as s3_command

            status = s3_command.main(args)
        elif args.command == "store":
            from pelorin_data.store import command as store_command

            status = store_command.main(args)
        elif args.command == "mcp":
            from pelorin_data import mcp_server

            status = mcp_server.main(args)
        write_stdout("")  # a reader gone away is found here, not in the interpreter's last flush
    except ReaderGone:
        # The reader has all it wanted (| head): nothing went wrong, and there is no one left to tell.
        return PIPE_CLOSED_STATUS
    except KeyboardInterrupt:
        if args.debug:
            raise
        print("error: interrupted", file=sys.stderr)
        return 130
    except Terminated as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 128 + exc.signum
    except Exception as exc:  # every error reaches the user as one line, see error_line
        if args.debug:
            raise
        print(error_line(exc), file=sys.stderr)
        return error_status(exc)
    return status


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    from pelorin_data.capabilities import run_operation

    declared = operation_params(args.source, args.operation)
    if declared is None:
        refusal = _no_such_operation(args.source, args.operation)
        if refusal is not None:
            raise refusal
    types = accepted_params(args.source, args.operation)
    params = parse_params(args.param, args.params, parser, types)
    for flag, name, _ in SHORTCUTS:
        raw = getattr(args, f"shortcut_{name}")
        if raw is None:
            continue
        if name in params:
            parser.error(f"{flag} and the parameter {name!r} are both given; give one")
        params[name] = _param_value(name, raw, (types or {}).get(name))
    if types is not None:
        check_param_names(args.source, args.operation, list(params), types)
    # Refused before the load: on a terminal it could only be refused after all of it.
    _refuse_binary_on_terminal(args.output, args.format)
    if "flds" in params:
        params["flds"] = canonical_field_case(params["flds"])
    if "start" in params and "end" not in params and _reads_history(declared):
        params["end"] = default_end(params.get("tickers"), params.get("exchange_tz"))
    if sys.stderr.isatty() and "progress" not in params:
        params = _with_progress_line(args.source, args.operation, params)
    try:
        # Standard output is the frame's alone: what a vendor client prints while it loads goes to stderr.
        with contextlib.redirect_stdout(sys.stderr), _warnings_as_lines():
            result = run_operation(args.source, args.operation, params)
    except TypeError:
        missing = [n for n, p in (declared or {}).items() if p.required and p.default is None and n not in params]
        if not missing:
            raise
        raise TypeError(
            f"Operation `{args.source}.{args.operation}` missing required params: {missing!r}; "
            f"see: pelorin-data describe {args.source}"
        ) from None
    _note_if_empty(result)
    _print_frame(result, args.output, args.format)


@contextlib.contextmanager
def _warnings_as_lines():
    """A partial history's warning as one line ``warning: <message>`` on stderr, as errors are reported."""
    import warnings

    from pelorin_data._errors import PartialHistoryWarning, one_line_text

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", PartialHistoryWarning)
        try:
            yield
        finally:
            for found in caught:
                if issubclass(found.category, PartialHistoryWarning):
                    print("warning: " + one_line_text(str(found.message)), file=sys.stderr)
                else:
                    warnings.showwarning(found.message, found.category, found.filename, found.lineno)


def canonical_field_case(flds: Any) -> Any:
    """``flds`` with each canonical field name (``PX_LAST``, ...) in its own case, however it was typed;
    other names (a vendor's own fields) are left as they are."""
    from pelorin_data import fields

    canonical = {name for name, value in vars(fields).items() if name.isupper() and value == name}

    def fix(name: Any) -> Any:
        if isinstance(name, str) and name.isascii() and name.upper() in canonical:
            return name.upper()
        return name

    if isinstance(flds, list):
        return [fix(name) for name in flds]
    return fix(flds)


def _reads_history(declared: Optional[Dict[str, Any]]) -> bool:
    """True for an operation that reads a date range: it takes a start and requires an end."""
    return declared is not None and "start" in declared and "end" in declared and declared["end"].required


def default_end(tickers: Any, exchange_tz: Any = None, now: Optional[datetime.datetime] = None) -> str:
    """The ``end`` of an operation given only its ``start``: today, as a date, in the tickers' exchange zone.

    Tickers of zones that are on different dates get the latest of them, so that no ticker's today is
    left out; a ticker whose zone its name does not tell (nor ``exchange_tz``) may trade anywhere, so
    its today is the latest date on Earth (UTC+14).
    """
    from zoneinfo import ZoneInfo

    from pelorin_data import _clockwork

    now = now or datetime.datetime.now(datetime.timezone.utc)
    names = [tickers] if isinstance(tickers, str) else tickers if isinstance(tickers, list) else []
    dates = []
    for ticker in names:
        try:
            zone = _clockwork.lookup_ticker_exchange_tz(ticker, exchange_tz) if isinstance(ticker, str) else None
            local = now.astimezone(ZoneInfo(zone) if zone else _LATEST_OFFSET)
        except Exception:  # a bad ticker or zone is the operation's to report, in its own words
            local = now.astimezone(_LATEST_OFFSET)
        dates.append(local.date())
    return max(dates, default=now.astimezone(_LATEST_OFFSET).date()).isoformat()


def _note_if_empty(result: Any) -> None:
    """A word on stderr when a frame holds no rows, so an empty output is not taken for a failure or a hang."""
    import pandas as pd

    if isinstance(result, (pd.DataFrame, pd.Series)) and len(result) == 0:
        print("note: the result holds no rows", file=sys.stderr)


def progress_line(stream, unit: str = "files") -> Callable[[int, int], None]:
    """A ``progress(done, total)`` callback drawing one line on ``stream``, ended when done == total."""

    def report(done: int, total: int) -> None:
        stream.write(f"\r{done}/{total} {unit}")
        if done >= total:
            stream.write("\n")
        stream.flush()

    return report


def _with_progress_line(source: str, operation: str, params: Dict[str, Any]) -> Dict[str, Any]:
    """``params`` plus a progress line on stderr, for operations that report progress."""
    from pelorin_data.api import takes_progress

    try:
        wanted = takes_progress(source, operation)
    except Exception:
        return params  # run_operation reports the channel's problem in its own words
    return {**params, "progress": progress_line(sys.stderr)} if wanted else params


if __name__ == "__main__":
    sys.exit(main())
