"""Signatures and documentation strings of the module's functions."""

import inspect

import pytest

import pelorin_data.capabilities as cap

P = inspect.Parameter
POK, KWO = P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY
EMPTY = P.empty

FUNCTIONS = {
    "list_channels": (
        [],
        "list_channels() -> List[Dict[str, Any]]\nReturn a summary of every registered data channel.",
    ),
    "describe_channel": (
        [("source", POK, EMPTY)],
        "describe_channel(str source: str) -> Dict[str, Any]\nReturn full capability metadata for one channel.",
    ),
    "get_operation": (
        [("source", POK, EMPTY), ("operation", POK, EMPTY)],
        "get_operation(str source: str, str operation: str) -> OperationSpec",
    ),
    "unsupported_operation_message": (
        [("source", POK, EMPTY), ("convenience", POK, EMPTY)],
        "unsupported_operation_message(str source: str, str convenience: str) -> str\n"
        "Human-readable error when a unified facade method is not supported.",
    ),
    "catalog_as_dict": (
        [],
        "catalog_as_dict() -> Dict[str, Any]\nFull catalog suitable for JSON export / LLM tools.",
    ),
    "run_operation": (
        [("source", POK, EMPTY), ("operation", POK, EMPTY), ("params", POK, None)],
        "run_operation(str source: str, str operation: str, dict params: Optional[Dict[str, Any]] = None) "
        "-> pd.DataFrame\nDispatch a channel-native operation (no auth \u2014 callers must gate).",
    ),
    "_doc": (
        [("title", POK, EMPTY), ("url", POK, EMPTY), ("note", POK, "")],
        "_doc(str title: str, str url: str, str note: str = '') -> DocsLink",
    ),
    "_p": (
        [("name", POK, EMPTY), ("required", KWO, False), ("type", KWO, "any"), ("description", KWO, ""),
         ("default", KWO, None)],  # fmt: skip
        "_p(str name: str, *, bool required: bool = False, str type: str = 'any', str description: str = '', "
        "default: Any = None) -> ParamSpec",
    ),
    "_docs_to_dict": ([("doc", POK, EMPTY)], "_docs_to_dict(doc: DocsLink) -> Dict[str, str]"),
    "_op_to_dict": ([("op", POK, EMPTY)], "_op_to_dict(op: OperationSpec) -> Dict[str, Any]"),
    "_channel_to_dict": ([("cap", POK, EMPTY)], "_channel_to_dict(cap: ChannelCapability) -> Dict[str, Any]"),
}


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_and_doc(name):
    params, doc = FUNCTIONS[name]
    fn = getattr(cap, name)
    got = [(p.name, p.kind, p.default) for p in inspect.signature(fn).parameters.values()]
    assert got == params
    assert fn.__doc__ == doc
    assert fn.__name__ == name and fn.__module__ == "pelorin_data.capabilities"
