"""Short command-line runs end with their own status, also many at once on one loaded core.

pyarrow reads ahead on threads of its own; a buffer over Python memory that one of those threads
lets go of while the interpreter finalizes aborts the process after its output is written. Each
case runs a read that takes one of the pyarrow paths, many times, several processes side by side.
"""

import json

import processes
import pytest

pytestmark = pytest.mark.vendor_layer
pytest.importorskip("pyarrow")


BARS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]
# setup lines, folder, start, end, fields, format
CASES = {
    # A daily file, read block by block through pyarrow's CSV reader.
    "daily blocks": ("", "K_1D", "2024-01-01", "2024-12-31", BARS, "csv"),
    # Day files joined into one pyarrow parse (the compiled reader off, as where a folder cannot be opened).
    "joined day files": ("from pelorin_data.vendors.localcsv import read\nread.COMPILED = False",
                         "K_1M", "2024-03-07", "2024-03-11", ["PX_LAST"], "csv"),
    # Parquet written to standard output from bars the compiled reader read.
    "parquet output": ("", "K_1M", "2024-03-07", "2024-03-11", ["PX_LAST"], "parquet"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_runs_side_by_side_on_one_core_all_end_with_status_0(case):
    from pelorin_data.api import sample_data_path

    setup, freq, start, end, flds, fmt = CASES[case]
    args = ["run", "localcsv", "get_historical_data", "-p", 'tickers=["HK.00700"]', "-p", f"flds={json.dumps(flds)}",
            "-p", f"start={start}", "-p", f"end={end}", "-p", f"csv_path={sample_data_path()}/{freq}",
            "--format", fmt]
    failed = processes.cli_side_by_side(args, setup)
    assert not failed, f"{len(failed)} runs failed; the first: {failed[0]}"
