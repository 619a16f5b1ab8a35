"""``pelorin-data store fill|ls|clear``: fill the bar store in bulk and look after it."""

from __future__ import annotations

import argparse
import json
import sys
from typing import List


def add_parser(sub, parents) -> None:
    """The ``store`` command and its actions, on the CLI's subparsers ``sub``."""
    p = sub.add_parser("store", parents=parents, help="the bar store: fill it from a channel, list it, clear it")
    actions = p.add_subparsers(dest="store_command", metavar="ACTION", required=True)
    where = argparse.ArgumentParser(add_help=False)
    where.add_argument("--store", metavar="LOCATION",
                       help="a folder or s3://bucket/prefix (default: the PELORIN_STORE setting)")

    fill = actions.add_parser("fill", parents=[*parents, where],
                              help="fetch TICKERS from CHANNEL into the store; only what it lacks is fetched")
    fill.add_argument("channel", metavar="CHANNEL", help="a history channel, e.g. yahoo, tushare, localcsv")
    fill.add_argument("--tickers", required=True, help="comma-separated tickers")
    fill.add_argument("--start", required=True, help="first day, YYYY-MM-DD")
    fill.add_argument("--end", required=True, help="last day, YYYY-MM-DD")
    fill.add_argument("--flds", help="comma-separated fields (default: PX_OPEN,PX_HIGH,PX_LOW,PX_LAST,PX_VOLUME)")
    fill.add_argument("--freq", help="bar frequency (default: daily)")
    fill.add_argument("--group-size", type=int, default=20, metavar="N", help="tickers per task (default 20)")
    fill.add_argument("--dask", metavar="ADDRESS", help="run the ticker groups on the Dask scheduler at ADDRESS")
    fill.add_argument("-p", "--param", action="append", default=[], metavar="NAME=VALUE",
                      help="a parameter of the channel (e.g. -p csv_path=/data/bars), read as pelorin-data run "
                           "reads it")

    ls = actions.add_parser("ls", parents=[*parents, where], help="channels, tickers, covered days and sizes")
    ls.add_argument("channel", metavar="CHANNEL", nargs="?", help="only this channel")
    ls.add_argument("--json", action="store_true", help="as JSON records")

    clear = actions.add_parser("clear", parents=[*parents, where], help="remove stored bars of a channel")
    clear.add_argument("channel", metavar="CHANNEL", nargs="?", help="the channel whose bars go")
    clear.add_argument("--tickers", help="comma-separated tickers: only theirs go")
    clear.add_argument("--all", action="store_true", help="every channel's bars (instead of naming one)")


def _names(text: str, what: str) -> List[str]:
    names = [t.strip() for t in text.split(",") if t.strip()]
    if not names:
        raise ValueError(f"{what} must name at least one, comma-separated")
    return names


def main(args: argparse.Namespace) -> int:
    from pelorin_data import store

    if args.store_command == "fill":
        from pelorin_data.cli import accepted_params, parse_params, progress_line

        # The channel's parameters, read as `run` reads them (a str parameter keeps its text).
        params = parse_params(args.param, None, argparse.ArgumentParser(prog="pelorin-data store fill"),
                              accepted_params(args.channel, "get_historical_data"))

        client = None
        if args.dask:
            try:
                from distributed import Client
            except ImportError:
                raise ImportError("--dask needs dask's distributed scheduler: "
                                  "pip install 'pelorin-data[dask]'") from None
            client = Client(args.dask)
        try:
            done = store.fill(
                args.channel, _names(args.tickers, "--tickers"), args.start, args.end,
                flds=None if args.flds is None else _names(args.flds, "--flds"), freq=args.freq, store=args.store,
                client=client, group_size=args.group_size, progress=progress_line(sys.stderr, "ticker groups"),
                **params,
            )
        finally:
            if client is not None:
                client.close()
        print(f"filled {done['tickers']} tickers of {args.channel} in {done['groups']} groups", file=sys.stdout)
    elif args.store_command == "ls":
        frame = store.ls(args.store, args.channel)
        if args.json:
            records = json.loads(frame.to_json(orient="records", date_format="iso"))
            print(json.dumps(records, indent=1))
        elif len(frame):
            print(frame.to_string(index=False))
        else:
            print("the store holds no bars" + (f" of {args.channel}" if args.channel else ""), file=sys.stderr)
    elif args.store_command == "clear":
        if (args.channel is None) == (not args.all):
            raise ValueError("store clear needs a CHANNEL, or --all for every channel (not both)")
        tickers = None if args.tickers is None else _names(args.tickers, "--tickers")
        removed = store.clear(args.store, None if args.all else args.channel, tickers)
        print(f"removed {removed} objects", file=sys.stdout)
    return 0
