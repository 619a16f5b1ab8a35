"""A local S3 server with the synthetic sample loaded: moto's server mode on a loopback port.

Run ``python -m pelorin_data.vendors.s3.standin`` (``--port``, ``--bucket``,
``--prefix``, ``--seed``, ``--empty``): it starts moto's S3 HTTP API on
127.0.0.1, creates the bucket, publishes the sample (``sample.py``) through the
channel's own writer, prints the endpoint and the environment to set, and
serves until interrupted. boto3 reaches it through its standard endpoint
setting (``AWS_ENDPOINT_URL_S3``); nothing of boto3 is patched. moto accepts any
credentials: the printed ones are placeholders, not secrets.

Needs ``pip install 'moto[server]'`` besides the channel's extra.
"""

from __future__ import annotations

import argparse
import sys
import threading
from typing import List, Optional, Sequence

from pelorin_data.vendors import registry
from pelorin_data.vendors.s3 import layout, publish, sample

REGION = "us-east-1"
PLACEHOLDER_KEY = "testing"  # moto takes any key; no account stands behind this one


class S3StandIn:
    """``with S3StandIn() as server: server.endpoint ...``: moto's S3 server on 127.0.0.1 in this process."""

    def __init__(self, port: int = 0):
        self._port = port
        self._server = None

    @property
    def endpoint(self) -> str:
        if self._server is None:
            raise RuntimeError("the S3 stand-in is not running; start() it first")
        host, port = self._server.get_host_and_port()
        return f"http://{host}:{port}"

    def start(self) -> "S3StandIn":
        try:
            from moto.server import ThreadedMotoServer
        except ImportError as exc:
            raise ImportError(
                "The S3 stand-in runs moto's server mode. Install with: pip install 'moto[server]'", name="moto"
            ) from exc
        self._server = ThreadedMotoServer(ip_address="127.0.0.1", port=self._port, verbose=False)
        self._server.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.stop()
            self._server = None

    def __enter__(self) -> "S3StandIn":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def client(self):
        """A boto3 S3 client of this server, with the placeholder credentials."""
        import boto3

        return boto3.session.Session().client(
            "s3", endpoint_url=self.endpoint, region_name=REGION,
            aws_access_key_id=PLACEHOLDER_KEY, aws_secret_access_key=PLACEHOLDER_KEY,
        )

    def load_sample(self, bucket: str = sample.SAMPLE_BUCKET, prefix: str = "", seed: int = sample.SEED) -> List[str]:
        """Create ``bucket`` and publish every sample partition under ``prefix``; the keys written."""
        s3 = self.client()
        s3.create_bucket(Bucket=bucket)
        prefix = layout.key_prefix(prefix)
        written = []
        for dataset, day, frame in sample.sample_partitions(seed):
            body = publish.parquet_bytes(publish.arrow_table(frame))
            written.append(publish.write_partition(s3, bucket, prefix, dataset, day, body, overwrite=True))
        return written

    def environment(self, bucket: str = sample.SAMPLE_BUCKET, prefix: str = "") -> List[tuple]:
        """(variable, value) pairs that point boto3 and the channel at this server."""
        pairs = [
            ("AWS_ENDPOINT_URL_S3", self.endpoint),
            ("AWS_ACCESS_KEY_ID", PLACEHOLDER_KEY),
            ("AWS_SECRET_ACCESS_KEY", PLACEHOLDER_KEY),
            ("AWS_DEFAULT_REGION", REGION),
            (registry.setting(layout.SOURCE, "bucket").env, bucket),
        ]
        if prefix:
            pairs.append((registry.setting(layout.SOURCE, "prefix").env, prefix))
        return pairs


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m pelorin_data.vendors.s3.standin",
                                     description="a local S3 server (moto) with the s3 channel's synthetic sample")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--bucket", default=sample.SAMPLE_BUCKET)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--seed", type=int, default=sample.SEED)
    parser.add_argument("--empty", action="store_true", help="start with no bucket and no sample")
    args = parser.parse_args(argv)
    server = S3StandIn(args.port).start()
    try:
        if not args.empty:
            written = server.load_sample(args.bucket, args.prefix, args.seed)
            print(f"s3 stand-in: {len(written)} sample partitions in s3://{args.bucket}/{layout.key_prefix(args.prefix)}")
        print(f"s3 stand-in serving at {server.endpoint}; set:")
        for name, value in server.environment(args.bucket, args.prefix if not args.empty else ""):
            print(f"  export {name}={value}")
        print("Serving until interrupted (Ctrl-C).", flush=True)
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
