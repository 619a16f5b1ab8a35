"""The seams between the catalog, the channel registry and the adapters, the command line and the tool definitions.

Every adapter function takes its catalog operation's parameters (name, order, kind, default), then only
the keyword-only extras the registry documents for that operation. An operator setting's parameter
defaults to None ("from the environment, else the catalog default"). Each environment variable is
spelled in the registry alone.
"""

import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import pelorin_data
from pelorin_data import agent_tools, cli
from pelorin_data.api import load_api
from pelorin_data.capabilities import CHANNEL_CAPABILITIES
from pelorin_data.vendors import registry

EMPTY = inspect.Parameter.empty
SERVED = [source for source in CHANNEL_CAPABILITIES if registry.has_adapter(source)]
SERVED_OPERATIONS = [pytest.param(source, op, id=f"{source}.{op.name}")
                     for source in SERVED for op in CHANNEL_CAPABILITIES[source].operations]
UNSERVED = [source for source in CHANNEL_CAPABILITIES if not registry.has_adapter(source)]
EXTRA_TYPES = {"callable", "str", "int", "float", "bool"}


def setting_names(source):
    return {s.name for s in registry.operator_settings(source)}


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "pelorin_data", *args], capture_output=True, text=True,
                          encoding="utf-8", timeout=120, stdin=subprocess.DEVNULL)


# -- adapters against the catalog --------------------------------------------------------------------------------------


@pytest.mark.parametrize("source, op", SERVED_OPERATIONS)
def test_adapter_takes_the_catalog_parameters_then_the_documented_extras(source, op):
    function = getattr(load_api(source), op.function)
    settings = setting_names(source)
    expected = [
        (p.name, inspect.Parameter.POSITIONAL_OR_KEYWORD,
         EMPTY if p.required else (None if p.name in settings else p.default))
        for p in op.params
    ]
    expected += [(name, inspect.Parameter.KEYWORD_ONLY, None) for name in registry.extras(source, op.name)]
    got = [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]
    assert got == expected


@pytest.mark.parametrize("source", SERVED)
def test_registry_extras_and_settings_name_real_operations_and_parameters(source):
    record = registry.channel(source)
    operations = {op.name: {p.name for p in op.params} for op in CHANNEL_CAPABILITIES[source].operations}
    for operation, extras in record.extras.items():
        assert operation in operations
        assert not set(extras) & operations[operation]  # an extra is beyond the catalog, never a second copy
        assert set(extras.values()) <= EXTRA_TYPES
    catalog_params = set().union(*operations.values())
    for setting in record.settings:
        assert (setting.name in catalog_params) is setting.param
    for name in record.choices:
        assert name in catalog_params


def test_a_choice_holds_on_every_channel_with_that_parameter():
    """Where two channels share a parameter with a fixed set of values, both list the same values."""
    every = {name: values for c in registry.CHANNELS.values() for name, values in c.choices.items()}
    assert agent_tools.CHOICES == every
    for source, channel in CHANNEL_CAPABILITIES.items():
        names = {p.name for op in channel.operations for p in op.params if p.type == "str"}
        for name in names & set(every):
            assert registry.choices(source).get(name) == every[name], (source, name)


def test_adapter_constants_are_the_registry_and_catalog_values():
    from pelorin_data.vendors import futu, localcsv

    history = registry.defaults("futu", "get_historical_data")
    assert (futu.DEFAULT_HOST, futu.DEFAULT_PORT) == (history["host"], history["port"])
    assert list(futu.AUTYPES) == list(registry.choices("futu")["autype"])
    assert localcsv.BAR_CONVENTIONS is registry.choices("localcsv")["bar_convention"]


# -- one home per environment variable ---------------------------------------------------------------------------------


PACKAGE = pathlib.Path(pelorin_data.__file__).resolve().parent
MODULES = sorted(PACKAGE.rglob("*.py"))
REGISTRY_ENV = sorted({s.env for c in registry.CHANNELS.values() for s in c.settings})


def modules_spelling(name):
    return [path.relative_to(PACKAGE).as_posix() for path in MODULES
            if re.search(rf"\b{name}\b", path.read_text(encoding="utf-8"))]


@pytest.mark.parametrize("name", REGISTRY_ENV)
def test_a_setting_variable_is_spelled_in_the_registry_alone(name):
    assert modules_spelling(name) == ["vendors/registry.py"]


def test_the_mcp_token_variable_is_spelled_in_one_module_of_the_mcp_server():
    (module,) = modules_spelling("PELORIN_MCP_TOKEN")
    assert module.startswith("mcp_server")


# -- the command line --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("source, op", SERVED_OPERATIONS)
def test_run_accepts_the_catalog_parameters_and_the_extras_that_are_not_callables(source, op):
    extras = registry.extras(source, op.name)
    assert cli.accepted_params(source, op.name) == {
        **{p.name: p.type for p in op.params},
        **{name: label for name, label in extras.items() if label != "callable"},
    }


def test_run_passes_the_qmt_history_extras_on(unused_port):
    """freq and output_tz reach the adapter: the call gets as far as the bridge, which is not there."""
    proc = run_cli("run", "qmt", "get_historical_data", "-p", "tickers=[\"600000.SH\"]", "-p", "flds=[\"PX_LAST\"]",
                   "-p", "start=2024-03-01", "-p", "end=2024-03-01", "-p", "freq=1D", "-p", "output_tz=UTC",
                   "-p", f"redis_port={unused_port}", "-p", "rpc_timeout=0.5")
    assert proc.returncode == 1
    assert proc.stderr.startswith("error: ConnectionError: ") and proc.stderr.count("\n") == 1
    assert f"127.0.0.1:{unused_port}" in proc.stderr


def test_run_hands_an_intraday_freq_to_the_qmt_adapter_which_refuses_it():
    proc = run_cli("run", "qmt", "get_historical_data", "-p", "tickers=[\"600000.SH\"]", "-p", "flds=[\"PX_LAST\"]",
                   "-p", "start=2024-03-01", "-p", "end=2024-03-01", "-p", "freq=5M")
    assert proc.returncode == 1
    assert proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1
    assert "'5M'" in proc.stderr and "no parameter" not in proc.stderr


def test_the_facade_passes_the_qmt_history_extras_on():
    from pelorin_data.api import PelorinData

    with pytest.raises(ValueError, match="'5M'"):  # refused by the adapter before any request
        PelorinData().get_historical_data("qmt", ["600000.SH"], ["PX_LAST"], "2024-03-01", "2024-03-01", freq="5M")


def test_run_reads_an_extra_by_its_type_label():
    from pelorin_data.api import sample_data_path

    base = ["run", "localcsv", "get_historical_data", "-p", "tickers=[\"HK.00700\"]", "-p", "flds=[\"PX_LAST\"]",
            "-p", "start=2024-03-04", "-p", "end=2024-03-05", "-p", f"csv_path={sample_data_path()}/K_1D"]
    done = run_cli(*base, "-p", "max_workers=1")
    assert done.returncode == 0, done.stderr
    assert "HK.00700" in done.stdout
    refused = run_cli(*base, "-p", "max_workers=0")
    assert refused.returncode == 1
    assert refused.stderr == "error: max_workers must be None or a positive int, got 0\n"


@pytest.mark.parametrize("source", [s for s in ("bql", "blpapi", "bqia", "xtdata") if s in UNSERVED])
def test_run_on_a_channel_without_an_adapter_says_so_before_any_install_hint(source):
    operation = CHANNEL_CAPABILITIES[source].operations[0].name
    proc = run_cli("run", source, operation)
    assert (proc.returncode, proc.stderr) == (
        1,
        f"error: The pelorin-data adapter for source='{source}' is not available in this release. "
        "Install a pelorin-data release that provides it: pip install -U pelorin-data\n",
    )


def test_channels_table_shows_an_install_hint_exactly_where_a_package_is_missing(monkeypatch):
    import dataclasses

    # A package whose name holds the word "adapter": the hint follows the registry, not the wording.
    qmt = registry.CHANNELS["qmt"]
    monkeypatch.setitem(registry.CHANNELS, "qmt",
                        dataclasses.replace(qmt, package="pelorin_adapter_missing", install="Install with: magic"))
    blocks, source = {}, None  # source -> its lines, wrapped ones joined
    for line in cli.channels_table().splitlines()[2:]:
        if line and not line.startswith(" "):
            source = line.split()[0]
            blocks[source] = line
        elif line and source:
            blocks[source] += " " + line.strip()
    assert "needs pelorin_adapter_missing" in blocks["qmt"] and blocks["qmt"].endswith("Install with: magic")
    for source in UNSERVED:
        assert blocks[source].split()[1:3] == ["no", "adapter"] and "Install" not in blocks[source]


# -- the tool definitions ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", agent_tools.FORMATS)
def test_tools_expose_neither_extras_nor_operator_settings(fmt):
    tools = agent_tools.tool_definitions(fmt)
    for source, channel in CHANNEL_CAPABILITIES.items():
        for op in channel.operations:
            name = agent_tools.tool_name(source, op.name)
            (tool,) = [t.get("function", t) for t in tools if t.get("function", t)["name"] == name]
            schema = tool.get("inputSchema") or tool.get("input_schema") or tool["parameters"]
            assert list(schema["properties"]) == [p.name for p in op.params if p.name not in setting_names(source)]
            assert schema["additionalProperties"] is False


@pytest.mark.parametrize("unit", ["s", "ns"])
@pytest.mark.parametrize("fields", [["PX_OPEN", "PX_LAST"], ["PX_VOLUME"], ["PX_LAST", "PX_HIGH", "PX_OPEN"]])
def test_a_daily_frame_is_the_one_coercion_gives(fields, unit):
    # The pipeline attaches the record itself when the DATE level is already naive midnights: the frame must
    # be the very one coerce_historical_ohlcv's normalisation gives, index levels and codes, dtypes and all.
    import numpy as np
    import pandas as pd

    from pelorin_data import coerce
    from pelorin_data.vendors import _frames, _history

    history = _history.query("yahoo", ["B", "A"], fields, "2024-03-01", "2024-03-29", None, None,
                             resolve_freq=_history.daily_only("yahoo"))
    days = pd.bdate_range("2024-03-01", "2024-03-29").as_unit(unit)
    values = np.arange(len(days) * len(fields)).reshape(len(days), len(fields))
    bars = {
        "B": _history.Bars(pd.DataFrame(values, index=days, columns=fields), "America/New_York"),
        "A": _history.Bars(pd.DataFrame(values[::2] + 0.5, index=days[::2], columns=fields), "America/New_York"),
    }
    frames = {t: b.frame.rename_axis("DATE") for t, b in bars.items()}
    want = coerce.coerce_historical_ohlcv(_frames.wide_frame(frames, fields, "DATE"), freq="1D",
                                          exchange_tz="America/New_York", frame_schema="ohlcv_wide")
    got = _history.finish(history, bars)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert got.attrs == want.attrs
    assert got.columns.equals(want.columns) and got.columns.dtype == want.columns.dtype
    for mine, theirs in zip(got.index.levels, want.index.levels):
        pd.testing.assert_index_equal(mine, theirs, exact=True, check_exact=True)
        assert getattr(mine, "freq", None) == getattr(theirs, "freq", None)
    assert all(np.array_equal(a, b) for a, b in zip(got.index.codes, want.index.codes))
    assert list(got.dtypes) == list(want.dtypes)
