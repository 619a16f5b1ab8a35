"""Point-in-time datasets stored on S3 as Parquet: the ``s3`` channel.

``get_datasets`` reads, for each requested dataset, the latest partition on or
before ``as_of_date``; ``put_dataset`` publishes a frame as one partition. The
layout, which other tools (Spark, DuckDB, Trino, pyarrow) read and write too::

    s3://BUCKET/PREFIX/DATASET/as_of=YYYY-MM-DD/*.parquet

with ``DATASET`` one of supplier, customer, competitor, economist_estimate.

Settings: the bucket and the key prefix are the functions' ``bucket=`` and
``prefix=``, else the channel's settings (``pelorin_data.vendors.registry``), which
also bound how long a request waits for the endpoint; endpoint, region and
credentials come from boto3's own chain, never read here.

The package is split by job: ``layout`` (settings, keys, listing, error reports),
``read`` (get_datasets), ``publish`` (put_dataset), ``command`` (``pelorin-data
s3 put``), ``sample`` (the synthetic sample) and ``standin`` (a local S3 server
with the sample loaded). The functions load on first use, and boto3 and pyarrow
on the first call: the command line builds its parser without pandas or them.
"""

from importlib import import_module

from pelorin_data.vendors.s3.layout import DATASETS

__all__ = ["DATASETS", "get_datasets", "put_dataset"]

_HOMES = {"get_datasets": "pelorin_data.vendors.s3.read", "put_dataset": "pelorin_data.vendors.s3.publish"}


def __getattr__(name: str):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    function = getattr(import_module(home), name)
    globals()[name] = function
    return function


def __dir__():
    return sorted(set(globals()) | set(_HOMES))
