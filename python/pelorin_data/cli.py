"""Command line for people and agents: the channel catalog, tool definitions, and running operations.

    pelorin-data channels
    pelorin-data describe SOURCE
    pelorin-data catalog [-o FILE]
    pelorin-data tools [-o FILE]
    pelorin-data run SOURCE OPERATION [-p NAME=VALUE ...] [--params JSON] [-o FILE.csv]
"""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import sys
from typing import Any, Dict, List, Optional, Sequence

# Errors the library raises for bad requests, missing vendors, unreachable
# bridges and the like; they are reported in one line, without a traceback.
LIBRARY_ERRORS = (ValueError, TypeError, AttributeError, ImportError, OSError, RuntimeError, KeyError)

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


def _write(text: str, path: Optional[str]) -> None:
    if path is None:
        sys.stdout.write(text)
    else:
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)


def param_schema(param: Dict[str, Any]) -> Dict[str, Any]:
    """JSON Schema of one catalog parameter (as exported by ``describe_channel``)."""
    schema = json.loads(json.dumps(JSON_SCHEMA_TYPES.get(param["type"], {})))
    if param["description"]:
        schema["description"] = param["description"]
    if param["default"] is not None:
        schema["default"] = param["default"]
    return schema


def tool_definitions() -> List[Dict[str, Any]]:
    """One function-calling tool per channel operation, in catalog order."""
    from pelorin_data.capabilities import catalog_as_dict

    tools = []
    for source, channel in catalog_as_dict()["channels"].items():
        for op in channel["operations"]:
            properties = {p["name"]: param_schema(p) for p in op["params"]}
            required = [p["name"] for p in op["params"] if p["required"]]
            tools.append(
                {
                    "name": f"{source}__{op['name']}",
                    "description": f"{op['description']} Tickers: {channel['ticker_convention']}",
                    "input_schema": {
                        "type": "object",
                        "properties": properties,
                        "required": required,
                    },
                }
            )
    return tools


def channels_table() -> str:
    from pelorin_data.capabilities import list_channels

    rows = [("source", "operations", "description")]
    rows += [(c["source"], ", ".join(c["operations"]), c["description"]) for c in list_channels()]
    w0 = max(len(r[0]) for r in rows)
    w1 = max(len(r[1]) for r in rows)
    return "".join(f"{a:<{w0}}  {b:<{w1}}  {c}".rstrip() + "\n" for a, b, c in rows)


def parse_params(pairs: Sequence[str], params_json: Optional[str], parser: argparse.ArgumentParser) -> Dict[str, Any]:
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
        try:
            params[name] = json.loads(raw)
        except json.JSONDecodeError:
            params[name] = raw
    return params


def _print_frame(result: Any, out: Optional[str]) -> None:
    import pandas as pd

    if out is not None:
        if not isinstance(result, (pd.DataFrame, pd.Series)):
            raise TypeError(f"operation returned {type(result).__name__}, which cannot be written as CSV")
        result.to_csv(out)
        return
    if isinstance(result, (pd.DataFrame, pd.Series)):
        with pd.option_context("display.width", 200, "display.max_columns", 20):
            print(result)
        print("pelorin_meta:", json.dumps(result.attrs.get("pelorin_meta"), ensure_ascii=False, default=str))
    else:
        print(json.dumps(result, indent=2, ensure_ascii=False, default=str))


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="pelorin-data", description="pelorin_data channel catalog and dispatcher")
    parser.add_argument("--version", action="version", version="%(prog)s " + importlib.metadata.version("pelorin-data"))
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    sub.add_parser("channels", help="table of every channel: source, operations, description")

    p = sub.add_parser("describe", help="full description of one channel, as JSON")
    p.add_argument("source")

    p = sub.add_parser("catalog", help="the whole catalog with its output contract, as JSON")
    p.add_argument("-o", "--output", metavar="FILE")

    p = sub.add_parser("tools", help="tool definitions for language-model function calling, as JSON")
    p.add_argument("-o", "--output", metavar="FILE")

    p = sub.add_parser("run", help="run a channel operation and print its frame")
    p.add_argument("source")
    p.add_argument("operation")
    p.add_argument("-p", "--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter; VALUE is read as JSON when it parses, else as text")
    p.add_argument("--params", metavar="JSON", help="parameters as one JSON object (-p entries override it)")
    p.add_argument("-o", "--output", metavar="FILE.csv", help="write the frame as CSV instead of printing it")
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
            _write(_dump_json(tool_definitions()), args.output)
        elif args.command == "run":
            from pelorin_data.capabilities import run_operation

            params = parse_params(args.param, args.params, parser)
            _print_frame(run_operation(args.source, args.operation, params), args.output)
    except LIBRARY_ERRORS as exc:
        message = exc.args[0] if len(exc.args) == 1 and isinstance(exc.args[0], str) else str(exc)
        print(f"error: {message}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
