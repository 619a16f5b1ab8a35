"""Command line for people and agents: the channel catalog, tool definitions, and running operations.

    pelorin-data channels
    pelorin-data describe SOURCE
    pelorin-data catalog [-o FILE]
    pelorin-data tools [--available] [--format mcp|anthropic|openai] [-o FILE]
    pelorin-data run SOURCE OPERATION [-p NAME=VALUE ...] [--params JSON] [-o FILE.csv]
    pelorin-data mcp [--http HOST:PORT] [--csv-root DIR ...]

Every error caused by the input or by an unreachable service is reported as one
line ``error: <message>`` on stderr with exit status 1; ``--debug`` shows the
traceback instead.
"""

from __future__ import annotations

import argparse
import difflib
import errno
import importlib.metadata
import json
import os
import sys
import tempfile
from typing import Any, Callable, Dict, List, Optional, Sequence

# Catalog types whose -p value is kept as text when it is not of the JSON kind the
# type also allows: `-p start=20240304` is the text "20240304", not a number.
_TEXT_UNLESS = {
    "str": (),
    "list[str]|str": (list,),
    "str|dict": (dict,),
}

_STRING_LIST = {"type": "array", "items": {"type": "string"}}

# Catalog type labels to JSON Schema.
JSON_SCHEMA_TYPES: Dict[str, Dict[str, Any]] = {
    "list[str]": _STRING_LIST,
    "str": {"type": "string"},
    "bool": {"type": "boolean"},
    "int": {"type": "integer"},
    "float": {"type": "number"},
    "dict": {"type": "object"},
    "str|dict": {"anyOf": [{"type": "string"}, {"type": "object"}]},
    "list[str]|str": {"anyOf": [_STRING_LIST, {"type": "string"}]},
    "any": {},
}


def _dump_json(obj: Any) -> str:
    return json.dumps(obj, indent=2, ensure_ascii=False) + "\n"


def write_atomic(path: str, fill: Callable[[str], None]) -> None:
    """Let ``fill`` write a temporary file beside ``path``, then rename it over ``path``.

    On any failure the temporary file is removed and ``path`` is left as it was.
    A new file gets the usual permissions (0666 less the umask); a replaced one keeps its own.
    """
    target = os.path.abspath(path)
    folder, name = os.path.split(target)
    # Errors name the file the user gave, not the temporary one beside it.
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    except OSError as exc:
        raise type(exc)(exc.errno, exc.strerror, path) from None
    os.close(fd)
    try:
        try:
            mode = os.stat(target).st_mode & 0o7777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        fill(tmp)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _write(text: str, path: Optional[str]) -> None:
    if path is None:
        sys.stdout.write(text)
        return

    def fill(tmp: str) -> None:
        with open(tmp, "w", encoding="utf-8") as fh:
            fh.write(text)

    write_atomic(path, fill)


def param_schema(param: Dict[str, Any]) -> Dict[str, Any]:
    """JSON Schema of one catalog parameter (as exported by ``describe_channel``)."""
    schema = json.loads(json.dumps(JSON_SCHEMA_TYPES.get(param["type"], {})))
    if param["description"]:
        schema["description"] = param["description"]
    if param["default"] is not None:
        schema["default"] = param["default"]
    return schema


def tool_definitions(fmt: str = "anthropic", available: bool = False) -> List[Dict[str, Any]]:
    """One function-calling tool per channel operation, in catalog order (see ``pelorin_data.agent_tools``)."""
    from pelorin_data.agent_tools import tool_definitions as build

    return build(fmt, available=available)


def _status_text(status: Dict[str, Any]) -> str:
    if status["runnable"]:
        return "runnable"
    text = f"not runnable: {status['reason']}"
    # A missing package is named with its install command; a missing adapter needs a newer release.
    if status["install"] and "adapter" not in status["reason"]:
        text += f" ({status['install']})"
    return text


def channels_table() -> str:
    from pelorin_data.api import channel_statuses
    from pelorin_data.capabilities import list_channels

    statuses = {s["source"]: _status_text(s) for s in channel_statuses()}
    rows = [("source", "operations", "description", "status")]
    rows += [(c["source"], ", ".join(c["operations"]), c["description"], statuses[c["source"]])
             for c in list_channels()]
    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    return "".join(
        f"{a:<{widths[0]}}  {b:<{widths[1]}}  {c:<{widths[2]}}  {d}".rstrip() + "\n" for a, b, c, d in rows
    )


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
    if kind in _TEXT_UNLESS and not isinstance(value, _TEXT_UNLESS[kind]):
        return raw
    return value


def operation_params(source: str, operation: str) -> Optional[Dict[str, Any]]:
    """The catalog's parameter records of one operation by name, or None when there is no such operation."""
    from pelorin_data.capabilities import get_operation

    try:
        op = get_operation(source, operation)
    except (ValueError, TypeError):
        return None  # run_operation reports it in its own words
    return {p.name: p for p in op.params}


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


def _print_frame(result: Any, out: Optional[str]) -> None:
    import pandas as pd

    if out is not None:
        if not isinstance(result, (pd.DataFrame, pd.Series)):
            raise TypeError(f"operation returned {type(result).__name__}, which cannot be written as CSV")
        write_atomic(out, result.to_csv)
        return
    if isinstance(result, (pd.DataFrame, pd.Series)):
        with pd.option_context("display.width", 200, "display.max_columns", 20):
            print(result)
        print("pelorin_meta:", json.dumps(result.attrs.get("pelorin_meta"), ensure_ascii=False, default=str))
    else:
        print(json.dumps(result, indent=2, ensure_ascii=False, default=str))


def _escape_controls(text: str) -> str:
    """Control characters (newlines included) as escapes: an error report stays one line."""
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1] for c in text)


def error_line(exc: BaseException) -> str:
    """The one-line report of an error: ``error: <message>``.

    The message is the exception's own text; errors of the dependencies (redis-py's
    ConnectionError, pytz's AmbiguousTimeError, ...) are prefixed with their class
    name, which the bare text often needs to be understood.
    """
    if len(exc.args) == 1 and isinstance(exc.args[0], str):
        message = exc.args[0]
    else:
        message = str(exc)
    kind = type(exc)
    if kind.__module__ != "builtins":
        message = f"{kind.__name__}: {message}" if message else kind.__name__
    elif not message:
        message = kind.__name__
    return "error: " + _escape_controls(message)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="pelorin-data", description="pelorin_data channel catalog and dispatcher")
    parser.add_argument("--version", action="version", version="%(prog)s " + importlib.metadata.version("pelorin-data"))
    parser.add_argument("--debug", action="store_true", help="show the traceback of an error")
    # Also accepted after the subcommand; SUPPRESS keeps the subparser from resetting it.
    debug = argparse.ArgumentParser(add_help=False)
    debug.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    sub.add_parser("channels", parents=[debug], help="table of every channel: source, operations, description")

    p = sub.add_parser("describe", parents=[debug], help="full description of one channel, as JSON")
    p.add_argument("source")

    p = sub.add_parser("catalog", parents=[debug], help="the whole catalog with its output contract, as JSON")
    p.add_argument("-o", "--output", metavar="FILE")

    p = sub.add_parser("tools", parents=[debug], help="tool definitions for language-model function calling, as JSON")
    p.add_argument("-o", "--output", metavar="FILE")
    p.add_argument("--available", action="store_true", help="only the channels that can run here")
    p.add_argument("--format", choices=("mcp", "anthropic", "openai"), default="anthropic",
                   help="mcp: inputSchema; anthropic (default): input_schema; openai: function tools")

    p = sub.add_parser("run", parents=[debug], help="run a channel operation and print its frame")
    p.add_argument("source")
    p.add_argument("operation")
    p.add_argument("-p", "--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter; VALUE is read as JSON when it parses, else as text "
                        "(a parameter of type str always keeps VALUE as text; a bool takes true or false)")
    p.add_argument("--params", metavar="JSON", help="parameters as one JSON object (-p entries override it)")
    p.add_argument("-o", "--output", metavar="FILE.csv", help="write the frame as CSV instead of printing it")

    from pelorin_data.vendors.s3 import command as s3_command

    s3_command.add_parser(sub, [debug])

    from pelorin_data import mcp_server

    p = sub.add_parser("mcp", parents=[debug],
                       help="serve the runnable channels to agents over MCP (stdio, or HTTP with --http)")
    mcp_server.add_arguments(p)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "channels":
            sys.stdout.write(channels_table())
        elif args.command == "describe":
            from pelorin_data.capabilities import describe_channel

            sys.stdout.write(_dump_json(describe_channel(args.source)))
        elif args.command == "catalog":
            from pelorin_data.capabilities import catalog_as_dict

            _write(_dump_json(catalog_as_dict()), args.output)
        elif args.command == "tools":
            _write(_dump_json(tool_definitions(args.format, args.available)), args.output)
        elif args.command == "run":
            _run(args, parser)
        elif args.command == "s3":
            from pelorin_data.vendors.s3 import command as s3_command

            return s3_command.main(args)
        elif args.command == "mcp":
            from pelorin_data import mcp_server

            return mcp_server.main(args)
    except KeyboardInterrupt:
        if args.debug:
            raise
        print("error: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # every error reaches the user as one line, see error_line
        if args.debug:
            raise
        print(error_line(exc), file=sys.stderr)
        return 1
    return 0


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    from pelorin_data.capabilities import run_operation

    declared = operation_params(args.source, args.operation)
    types = {name: p.type for name, p in declared.items()} if declared else None
    params = parse_params(args.param, args.params, parser, types)
    if declared is not None:
        check_param_names(args.source, args.operation, list(params), declared)
    if sys.stderr.isatty() and "progress" not in params:
        params = _with_progress_line(args.source, args.operation, params)
    try:
        result = run_operation(args.source, args.operation, params)
    except TypeError:
        missing = [n for n, p in (declared or {}).items() if p.required and p.default is None and n not in params]
        if not missing:
            raise
        raise TypeError(
            f"Operation `{args.source}.{args.operation}` missing required params: {missing!r}; "
            f"see: pelorin-data describe {args.source}"
        ) from None
    _print_frame(result, args.output)


def progress_line(stream) -> Callable[[int, int], None]:
    """A ``progress(done, total)`` callback drawing one line on ``stream``, ended when done == total."""

    def report(done: int, total: int) -> None:
        stream.write(f"\r{done}/{total} files")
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
