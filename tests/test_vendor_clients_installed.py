"""load_api serves the yahoo, tushare and s3 channels exactly when their client package imports."""

import json
import subprocess
import sys

import pytest

CHANNELS = [
    ("yahoo", "yfinance", ["get_data", "get_historical_data"]),
    ("tushare", "tushare", ["get_historical_data"]),
    ("s3", "boto3", ["get_datasets", "put_dataset"]),
]

_PROBE = """
import json, sys
if {hide!r}:
    sys.modules[{package!r}] = None  # `import {package}` now fails as if it were not installed
from pelorin_data.api import load_api
try:
    api = load_api({source!r})
except ImportError as exc:
    print(json.dumps({{"error": str(exc), "name": exc.name}}))
else:
    served = [n for n in {functions!r} if callable(getattr(api, n, None))]
    print(json.dumps({{"functions": served, "module": api.__name__}}))
"""


def probe(source, package, functions, hide):
    code = _PROBE.format(source=source, package=package, functions=functions, hide=hide)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("source, package, functions", CHANNELS)
def test_runnable_when_the_client_imports(source, package, functions):
    assert probe(source, package, functions, hide=False) == {
        "functions": functions,
        "module": f"pelorin_data.vendors.{source}",
    }


@pytest.mark.parametrize("source, package, functions", CHANNELS)
def test_not_runnable_without_the_client(source, package, functions):
    result = probe(source, package, functions, hide=True)
    assert result["name"] == package
    assert result["error"].startswith(
        f"{package} is required for source='{source}'. Install with: pip install 'pelorin-data[{source}]'"
    )


# Each function's parameters against its catalog operation: tests/test_adapter_seams.py, for every channel.
