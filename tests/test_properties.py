"""Property tests on random text: the text functions of every module agree with a
plain-Python reading of their rules and never crash, whatever the text holds
(letters whose case mapping changes length or lands in ASCII, combining marks,
lone surrogates, non-ASCII white space)."""

import copy

import oracles

from hypothesis import example, given, settings
from hypothesis import strategies as st

import pelorin_data.from_qmt.statement_tables as statement_tables
from pelorin_data import _clockwork as cw
from pelorin_data import coerce, fields

SETTINGS = settings(max_examples=200, deadline=None)

# Every general category, surrogates (Cs) included.
ANY_CHAR = st.characters(categories=["L", "M", "N", "P", "S", "Z", "C"])
ANY_TEXT = st.text(ANY_CHAR, max_size=10)

# Characters whose case mapping is the interesting part:
#   ß -> SS and ﬀ -> FF grow when upper-cased; İ -> i̇ grows when lower-cased;
#   ſ -> S, ı -> I and U+0345 -> Ι (Greek) upper-case into another letter, the
#   first two into ASCII; the Kelvin sign lower-cases to an ASCII k;
#   U+0301 is a combining acute accent; U+D800 and U+DFFF are lone surrogates;
#   the white space is white space to str.strip() but not ASCII.
TRICKY = ["ß", "ﬀ", "İ", "ſ", "ı", "\u0345", "\u212a", "\u0301", "\ud800", "\udfff", "\u00a0", "\u3000", "\x85",
          "\u2028", "\x1c", "\t", " ", ".", "_", ""]


def texts(vocabulary, max_pieces=6):
    """Text assembled from words of a function's own vocabulary, tricky characters and random text."""
    piece = st.sampled_from(vocabulary) | st.sampled_from(TRICKY) | ANY_CHAR
    return st.lists(piece, max_size=max_pieces).map("".join) | ANY_TEXT


def outcome(func, *args, allowed=(ValueError,)):
    """("ok", result) or (exception type, message) for the exceptions the function may raise.

    Any other exception escapes and fails the test: no input may crash a function."""
    try:
        return "ok", func(*args)
    except allowed as e:
        return type(e), str(e)


# ---------------------------------------------------------------- _clockwork: frequencies

DAILY_WORDS = ["1", "D", "d", "1D", "1d", "M", "m", "H", "h", "W", "5", "15", "30", "60", "90", "2"]


def reference_is_intraday(freq):
    if freq is None:
        return False
    return freq.upper() not in ("1D", "D")


@SETTINGS
@given(st.none() | texts(DAILY_WORDS, max_pieces=3))
def test_is_intraday_freq(freq):
    assert cw.is_intraday_freq(freq) is reference_is_intraday(freq)
    assert cw.index_time_level(freq) == ("DATETIME" if reference_is_intraday(freq) else "DATE")


YAHOO_INTERVALS = {"1M": "1m", "2M": "2m", "5M": "5m", "15M": "15m", "30M": "30m", "60M": "60m", "90M": "90m",
                   "1H": "1h"}


def reference_yf_interval(freq):
    key = freq.upper()
    if key not in YAHOO_INTERVALS:
        allowed = repr(sorted(YAHOO_INTERVALS))
        raise ValueError("Unsupported intraday freq `" + freq + "` for Yahoo. Allowed: " + allowed)
    return YAHOO_INTERVALS[key]


@SETTINGS
@given(texts(DAILY_WORDS, max_pieces=3))
@example("1m\udfff")
@example("ß")
def test_yf_interval_for_freq(freq):
    assert outcome(cw.yf_interval_for_freq, freq) == outcome(reference_yf_interval, freq)


# ---------------------------------------------------------------- _clockwork: exchange zones

MARKET_ZONES = oracles.MARKET_ZONES
CHICAGO = oracles.CHICAGO
reference_infer_exchange_tz = oracles.infer_exchange_tz

MARKERS = CHICAGO + [".HK", " HK ", " US EQUITY", " US "]
TICKER_WORDS = list(MARKET_ZONES) + [w.lower() for w in MARKET_ZONES] + MARKERS + [m.lower() for m in MARKERS] + [
    "CBOT", "CME", "NYMEX", "COMEX", "Equity", "uſ", "700", "AAPL", "Comdty",
]


@SETTINGS
@given(texts(TICKER_WORDS, max_pieces=7))
@example("hk.\ud800")
@example("x cme uſ equity")
@example("5 hk uſ ")
def test_infer_exchange_tz(ticker):
    assert cw.infer_exchange_tz(ticker) == reference_infer_exchange_tz(ticker)


# ---------------------------------------------------------------- fields and coerce: maps

MAP_WORDS = ["PX_OPEN", "PX_LAST", "open", "close", "Close", "NUM_TRDS", "a", "b"]
# Few distinct values, so that inverted maps see ties.
MAPS = st.one_of(
    st.sampled_from(list(fields.FIELD_MAPS.values()) + [fields.FUTU_SNAPSHOT_FLD_TO_VENDOR, fields.PX_TO_OHLCV]),
    st.dictionaries(texts(MAP_WORDS, max_pieces=2), texts(MAP_WORDS, max_pieces=1), max_size=6),
)


def reference_invert(mapping):
    out = {}
    for k, v in mapping.items():
        out[v] = k
    return out


@SETTINGS
@given(MAPS)
def test_invert_map(mapping):
    before = copy.deepcopy(mapping)
    inverted = fields.invert_map(mapping)
    assert list(inverted.items()) == list(reference_invert(mapping).items())
    assert inverted is not mapping
    assert list(mapping.items()) == list(before.items())


@settings(max_examples=100, deadline=None)
@given(st.dictionaries(ANY_TEXT, st.one_of(ANY_TEXT, st.lists(ANY_TEXT, max_size=1)), max_size=4))
def test_invert_map_with_unhashable_values(mapping):
    allowed = (TypeError,)
    assert outcome(fields.invert_map, mapping, allowed=allowed) == outcome(reference_invert, mapping, allowed=allowed)


def reference_map_fields(flds, mapping):
    out = []
    for f in flds:
        if f not in mapping:
            raise ValueError("Unsupported field `" + str(f) + "`. Allowed: " + repr(sorted(mapping)))
        out.append(mapping[f])
    return out


FIELD_REQUESTS = st.lists(
    st.sampled_from(list(fields.PX_TO_OHLCV) + ["PX_TURNOVER", "NUM_TRDS", "px_last", "PX_LAST ", "PX_LAſT"])
    | texts(MAP_WORDS, max_pieces=2),
    max_size=5,
)


@SETTINGS
@given(FIELD_REQUESTS, MAPS, st.sampled_from([list, tuple, iter, "".join]))
def test_map_px_fields_to_vendor(requested, mapping, shape):
    flds = shape(requested)
    again = shape(requested)  # the same request for the reference (an iterator is used up once)
    assert outcome(coerce.map_px_fields_to_vendor, flds, mapping) == outcome(reference_map_fields, again, mapping)


# ---------------------------------------------------------------- statement_tables

TABLE_FIELDS = copy.deepcopy(statement_tables._TABLE_FIELDS)
ALIASES = {
    "balance": "ASHAREBALANCESHEET", "asharebalancesheet": "ASHAREBALANCESHEET", "income": "ASHAREINCOME",
    "ashareincome": "ASHAREINCOME", "cashflow": "ASHARECASHFLOW", "asharecashflow": "ASHARECASHFLOW",
    "capital": "CAPITALSTRUCTURE", "capitalstructure": "CAPITALSTRUCTURE", "pershareindex": "PERSHAREINDEX",
    "pershare": "PERSHAREINDEX",
}
HOLDERS = {"holdernum", "top10holder", "top10flowholder"}


def reference_resolve_table(name):
    key = name.strip()
    if not key:
        raise ValueError("empty dataset / table name")
    folded = key.lower().replace("_", "")
    if folded in HOLDERS:
        raise ValueError(
            "Dataset `" + name + "` is MiniQMT/xtdata-only (holders). Big QMT supports "
            "Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX)."
        )
    if folded in ALIASES:
        return ALIASES[folded]
    if key.upper() in TABLE_FIELDS:
        return key.upper()
    known = repr(sorted(set(ALIASES) | set(TABLE_FIELDS)))
    raise ValueError("Unknown QMT financial dataset `" + name + "`. Known: " + known)


def reference_table_of_field(field):
    if "." not in field:
        return None
    head = field.split(".", 1)[0].upper()
    return head if head in TABLE_FIELDS else None


# Case folds that reach a name only through a non-ASCII mapping: "aſhareincome"
# upper-cases to ASHAREINCOME, "ashareıncome" too; "İncome" lower-cases to a
# longer text that is no alias.
TABLE_WORDS = list(ALIASES) + list(TABLE_FIELDS) + [
    "Top10_Holder", "holder_num", "aſhareincome", "ashareıncome", "İncome", "Cash_Flow", "per_share", "revenue",
]


@SETTINGS
@given(texts(TABLE_WORDS, max_pieces=4))
@example("\ud800 ")
@example(" aſhare_income\u3000")
@example("\ud800.x")
def test_resolve_table_and_table_of_field(name):
    assert outcome(statement_tables.resolve_table, name) == outcome(reference_resolve_table, name)
    for field in (name, name + ".revenue", "." + name):
        assert statement_tables.table_of_field(field) == reference_table_of_field(field)


def reference_field_list(tables, columns):
    return oracles.field_list_for_tables(TABLE_FIELDS, tables, columns)


COLUMN_WORDS = ["revenue", "tot_assets", "net_roe", "total_capital", "ASHAREINCOME", "."]
COLUMNS = st.none() | st.lists(texts(COLUMN_WORDS, max_pieces=3) | st.integers(-2, 2) | st.none(), max_size=6)
TABLES = st.lists(st.sampled_from(list(TABLE_FIELDS)) | texts(["ASHAREINCOME", "balance"], max_pieces=2), max_size=3)


@SETTINGS
@given(TABLES, COLUMNS)
def test_field_list_for_tables(tables, columns):
    given_tables, given_columns = list(tables), copy.copy(columns)
    assert statement_tables.field_list_for_tables(tables, columns) == reference_field_list(tables, columns)
    assert tables == given_tables and columns == given_columns
