"""``pelorin-data s3 put DATASET AS_OF FILE``: publish a Parquet or CSV file as one dataset partition."""

from __future__ import annotations

import argparse
import os
import sys

from pelorin_data.vendors.s3 import layout

_READERS = (".parquet", ".csv")


def add_parser(sub, parents) -> None:
    """The ``s3`` command and its ``put`` subcommand, on the CLI's subparsers ``sub``."""
    p = sub.add_parser("s3", parents=parents, help="the s3 channel's data: publish a dataset partition")
    actions = p.add_subparsers(dest="s3_command", metavar="ACTION", required=True)
    put = actions.add_parser("put", parents=parents, help="write FILE as partition AS_OF of DATASET (one object)")
    put.add_argument("dataset", choices=layout.DATASETS)
    put.add_argument("as_of", metavar="AS_OF", help="the partition's date, YYYY-MM-DD")
    put.add_argument("file", metavar="FILE", help="a .parquet or .csv file with a ticker column and the dataset's own")
    put.add_argument("--bucket", help="the bucket (default: the channel's bucket setting)")
    put.add_argument("--prefix", help="the key prefix (default: the channel's prefix setting)")
    put.add_argument("--overwrite", action="store_true", help="replace the partition if it exists")


def main(args: argparse.Namespace) -> int:
    from pelorin_data.api import load_api

    load_api(layout.SOURCE)  # reports a missing boto3/pyarrow with the install command
    from pelorin_data.vendors.s3 import publish

    frame = read_file(args.file)
    where = publish.publish_frame(frame, args.dataset, args.as_of, args.bucket, args.prefix, args.overwrite,
                                  "--overwrite")
    print(f"wrote {where} ({len(frame)} rows)", file=sys.stdout)
    return 0


def read_file(path: str):
    """The frame of a .parquet or .csv file; a CSV ``date`` column is read as dates."""
    import pandas as pd

    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _READERS:
        raise ValueError(f"FILE {path!r} must end in {' or '.join(_READERS)}")
    if not os.path.isfile(path):
        raise FileNotFoundError(f"FILE {path!r} does not exist or is not a file")
    if suffix == ".parquet":
        return pd.read_parquet(path)
    frame = pd.read_csv(path, dtype={layout.TICKER: str}, keep_default_na=True)
    if layout.DATE in frame.columns:
        try:
            frame[layout.DATE] = pd.to_datetime(frame[layout.DATE], format="ISO8601")
        except (ValueError, TypeError) as exc:
            raise ValueError(f"FILE {path!r}: column {layout.DATE!r} must hold YYYY-MM-DD dates ({exc})") from None
    return frame
