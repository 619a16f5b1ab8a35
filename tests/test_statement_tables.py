"""pelorin_data.from_qmt.statement_tables: table ids, aliases, columns and the field-list functions."""

import gc
import inspect
import sys
import typing

import pelorin_data.from_qmt.statement_tables as tables_mod
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from pelorin_data.from_qmt.statement_tables import field_list_for_tables, resolve_table, table_of_field


def words(text):
    return text.split()


EXPECTED_COLUMNS = {
    "ASHAREBALANCESHEET": words(
        """
        int_rcv fin_assets_avail_for_sale held_to_mty_invest long_term_eqy_invest fix_assets intang_assets
        deferred_tax_assets tot_assets tradable_fin_liab empl_ben_payable taxes_surcharges_payable int_payable
        bonds_payable deferred_tax_liab tot_liab cap_stk cap_rsrv surplus_rsrv undistributed_profit
        tot_shrhldr_eqy_excl_min_int minority_int tot_liab_shrhldr_eqy total_equity cash_equivalents
        bill_receivable account_receivable advance_payment other_receivable other_current_assets
        total_current_assets inventories constru_in_process construction_materials long_deferred_expense
        total_non_current_assets shortterm_loan dividend_payable other_payable non_current_liability_in_one_year
        other_current_liability longterm_account_payable accounts_payable advance_peceipts
        total_current_liability notes_payable long_term_loans grants_received other_non_current_liabilities
        non_current_liabilities specific_reserves goodwill
    """
    ),
    "ASHAREINCOME": words(
        """
        plus_net_invest_inc incl_inc_invest_assoc_jv_entp less_taxes_surcharges_ops revenue total_operating_cost
        revenue_inc total_expense less_impair_loss_assets oper_profit plus_non_oper_rev less_non_oper_exp
        tot_profit inc_tax net_profit_incl_min_int_inc net_profit_excl_min_int_inc less_gerl_admin_exp
        sale_expense financial_expense total_income total_income_minority change_income_fair_value
        earned_premium
    """
    ),
    "ASHARECASHFLOW": words(
        """
        other_cash_recp_ral_oper_act stot_cash_inflows_oper_act cash_pay_beh_empl pay_all_typ_tax
        other_cash_pay_ral_oper_act stot_cash_outflows_oper_act net_cash_flows_oper_act cash_recp_return_invest
        net_cash_recp_disp_fiolta stot_cash_inflows_inv_act cash_paid_invest cash_pay_acq_const_fiolta
        other_cash_pay_ral_inv_act stot_cash_outflows_inv_act net_cash_flows_inv_act cash_recp_cap_contrib
        cash_recp_borrow other_cash_recp_ral_fnc_act stot_cash_inflows_fnc_act cash_prepay_amt_borr
        cash_pay_dist_dpcp_int_exp other_cash_pay_ral_fnc_act stot_cash_outflows_fnc_act net_cash_flows_fnc_act
        eff_fx_flu_cash net_incr_cash_cash_equ goods_sale_and_service_render_cash tax_levy_refund
        goods_and_services_cash_paid net_cash_deal_subcompany cash_from_mino_s_invest_sub
        fix_intan_other_asset_dispo_cash_payment
    """
    ),
    "CAPITALSTRUCTURE": words("total_capital circulating_capital restrict_circulating_capital"),
    "PERSHAREINDEX": words(
        """
        s_fa_ocfps s_fa_bps s_fa_eps_basic s_fa_eps_diluted s_fa_undistributedps s_fa_surpluscapitalps
        adjusted_earnings_per_share inc_revenue inc_gross_profit inc_profit_before_tax du_profit inc_net_profit
        adjusted_net_profit du_return_on_equity sales_gross_profit inc_revenue_rate du_profit_rate
        inc_net_profit_rate adjusted_net_profit_rate inc_total_revenue_annual
        inc_net_profit_to_shareholders_annual adjusted_profit_to_profit_annual equity_roe net_roe total_roe
        gross_profit net_profit actual_tax_rate pre_pay_operate_income sales_cash_flow gear_ratio
        inventory_turnover
    """
    ),
}

EXPECTED_ALIASES = [
    ("balance", "ASHAREBALANCESHEET"),
    ("asharebalancesheet", "ASHAREBALANCESHEET"),
    ("income", "ASHAREINCOME"),
    ("ashareincome", "ASHAREINCOME"),
    ("cashflow", "ASHARECASHFLOW"),
    ("asharecashflow", "ASHARECASHFLOW"),
    ("capital", "CAPITALSTRUCTURE"),
    ("capitalstructure", "CAPITALSTRUCTURE"),
    ("pershareindex", "PERSHAREINDEX"),
    ("pershare", "PERSHAREINDEX"),
]

KNOWN = (
    "['ASHAREBALANCESHEET', 'ASHARECASHFLOW', 'ASHAREINCOME', 'CAPITALSTRUCTURE', 'PERSHAREINDEX', "
    "'asharebalancesheet', 'asharecashflow', 'ashareincome', 'balance', 'capital', 'capitalstructure', "
    "'cashflow', 'income', 'pershare', 'pershareindex']"
)
HOLDERS_TAIL = (
    "` is MiniQMT/xtdata-only (holders). Big QMT supports Balance/Income/CashFlow/Capital/Pershareindex "
    "(or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX)."
)

INCOME_FIELDS = ["ASHAREINCOME." + c for c in EXPECTED_COLUMNS["ASHAREINCOME"]]


class StrSub(str):
    pass


class ListSub(list):
    pass


# ---------------------------------------------------------------- a plain-Python reading of the rules


def oracle_resolve(name):
    key = name.strip()
    if not key:
        raise ValueError("empty dataset / table name")
    folded = key.lower().replace("_", "")
    if folded in {"holdernum", "top10holder", "top10flowholder"}:
        raise ValueError("Dataset `" + name + HOLDERS_TAIL)
    aliases = dict(EXPECTED_ALIASES)
    if folded in aliases:
        return aliases[folded]
    if key.upper() in EXPECTED_COLUMNS:
        return key.upper()
    raise ValueError("Unknown QMT financial dataset `" + name + "`. Known: " + KNOWN)


def oracle_table_of_field(field):
    if "." not in field:
        return None
    head = field.split(".", 1)[0].upper()
    return head if head in EXPECTED_COLUMNS else None


def oracle_field_list(tables, columns=None):
    bare, qualified = [], []
    for c in columns or []:
        s = str(c).strip()
        if s:
            (qualified if "." in s else bare).append(s)
    if qualified and not bare and not tables:
        return qualified
    out = []
    for t in tables:
        cols = EXPECTED_COLUMNS.get(t, [])
        if bare:
            owned = set(cols)
            out += [t + "." + c for c in bare if c in owned]
        else:
            out += [t + "." + c for c in cols]
    return list(dict.fromkeys(out + qualified))


# ---------------------------------------------------------------- constants and module surface


def test_table_fields_are_the_vendor_columns_in_order():
    assert type(tables_mod._TABLE_FIELDS) is dict
    assert list(tables_mod._TABLE_FIELDS) == list(EXPECTED_COLUMNS)
    assert tables_mod._TABLE_FIELDS == EXPECTED_COLUMNS
    assert all(type(v) is list for v in tables_mod._TABLE_FIELDS.values())
    assert sum(map(len, tables_mod._TABLE_FIELDS.values())) == 140
    assert "advance_peceipts" in tables_mod._TABLE_FIELDS["ASHAREBALANCESHEET"]


def test_aliases_and_holder_names():
    assert type(tables_mod._ALIAS_TO_TABLE) is dict
    assert list(tables_mod._ALIAS_TO_TABLE.items()) == EXPECTED_ALIASES
    assert type(tables_mod._XTDATA_ONLY) is frozenset
    assert tables_mod._XTDATA_ONLY == {"holdernum", "top10holder", "top10flowholder"}


def test_module_binds_typing_names_and_nothing_public_beyond_the_functions():
    for name in ("Dict", "List", "Optional"):
        assert getattr(tables_mod, name) is getattr(typing, name)
    public = {n for n in vars(tables_mod) if not n.startswith("_")}
    assert public == {"Dict", "List", "Optional", "resolve_table", "field_list_for_tables", "table_of_field"}


def test_module_docstring():
    assert tables_mod.__doc__ == (
        "Big QMT financial table / field map for get_datasets.\n"
        "\n"
        "Maps xtdata-style dataset aliases and native Big QMT table names to\n"
        "``TABLE.column`` field lists for ``ContextInfo.get_raw_financial_data``.\n"
        "\n"
        "Docs: https://dict.thinktrader.net/innerApi/data_function.html#contextinfo-get-raw-financial-data"
    )


@pytest.mark.parametrize(
    "func, signature, doc",
    [
        (
            resolve_table,
            "(name)",
            "resolve_table(name: str) -> str\nMap an alias or native table name to the Big QMT table id.",
        ),
        (
            field_list_for_tables,
            "(tables, columns=None)",
            (
                "field_list_for_tables(tables: List[str], columns: Optional[List[str]] = None) -> List[str]\n"
                "Build ``TABLE.col`` list for one or more Big QMT tables.\n"
                "\n"
                "``columns`` may be bare column names (applied only to tables that own them)\n"
                "or already qualified ``TABLE.col`` strings."
            ),
        ),
        (
            table_of_field,
            "(field)",
            "table_of_field(field: str) -> Optional[str]\nReturn table name for a ``TABLE.col`` field, else None.",
        ),
    ],
)
def test_docstrings_and_signatures(func, signature, doc):
    assert func.__doc__ == doc
    assert str(inspect.signature(func)) == signature
    assert func.__module__ == "pelorin_data.from_qmt.statement_tables"


# ---------------------------------------------------------------- resolve_table


@pytest.mark.parametrize(
    "name, table",
    [
        ("balance", "ASHAREBALANCESHEET"),
        ("Balance", "ASHAREBALANCESHEET"),
        ("  BALANCE \t\n", "ASHAREBALANCESHEET"),
        ("asharebalancesheet", "ASHAREBALANCESHEET"),
        ("ASHARE_BALANCE_SHEET", "ASHAREBALANCESHEET"),
        ("ASHAREBALANCESHEET", "ASHAREBALANCESHEET"),
        ("Cash_Flow", "ASHARECASHFLOW"),
        ("per_share", "PERSHAREINDEX"),
        ("capital", "CAPITALSTRUCTURE"),
        ("Capital_Structure", "CAPITALSTRUCTURE"),
        ("__income__", "ASHAREINCOME"),
        # Python's own whitespace and case rules, beyond ASCII.
        ("\u3000income\u00a0", "ASHAREINCOME"),
        ("\x1cincome\x1f", "ASHAREINCOME"),
        ("ashare\u0131ncome", "ASHAREINCOME"),  # dotless i upper-cases to I
    ],
)
def test_resolve_table(name, table):
    assert resolve_table(name) == table
    assert resolve_table(name=name) == table


@pytest.mark.parametrize("name", ["", " ", " \t\r\n", "\u3000\u2003"])
def test_resolve_table_empty_name(name):
    with pytest.raises(ValueError) as e:
        resolve_table(name)
    assert str(e.value) == "empty dataset / table name"


@pytest.mark.parametrize("name", ["holdernum", "Top10_Holder", "holder_num", " TOP10FLOWHOLDER ", "top_10_flow_holder"])
def test_resolve_table_refuses_holder_datasets_naming_the_argument_as_passed(name):
    with pytest.raises(ValueError) as e:
        resolve_table(name)
    assert str(e.value) == "Dataset `" + name + HOLDERS_TAIL


@pytest.mark.parametrize(
    "name",
    ["balancesheet", " Balance Sheet ", "_", "ashare.income", 'it\'s "q"', "bilan\u00e9", "\u0130ncome", "x\ud800"],
)
def test_resolve_table_unknown_shows_raw_argument_and_known_list(name):
    with pytest.raises(ValueError) as e:
        resolve_table(name)
    assert str(e.value) == "Unknown QMT financial dataset `" + name + "`. Known: " + KNOWN


# ---------------------------------------------------------------- field_list_for_tables


@pytest.mark.parametrize("columns", [None, [], ["", "   ", "\t"]])
def test_whole_table_when_no_columns(columns):
    assert field_list_for_tables(["ASHAREINCOME"], columns) == INCOME_FIELDS


@pytest.mark.parametrize(
    "tables, columns, expected",
    [
        (
            ["ASHAREBALANCESHEET", "ASHAREINCOME"],
            ["tot_assets", "revenue", "no_such_column"],
            ["ASHAREBALANCESHEET.tot_assets", "ASHAREINCOME.revenue"],
        ),
        # Bare columns follow the caller's order, not the table's.
        (["ASHAREINCOME"], [" tot_profit ", "revenue", "revenue"], ["ASHAREINCOME.tot_profit", "ASHAREINCOME.revenue"]),
        # Tables are used as given: aliases and other spellings own nothing.
        (["balance"], None, []),
        (["balance", "ashareincome"], ["tot_assets", "revenue"], []),
        (["NOPE", "CAPITALSTRUCTURE"], ["total_capital"], ["CAPITALSTRUCTURE.total_capital"]),
        # Qualified columns alone pass through, repeats kept, table part untouched.
        (
            [],
            [" ASHAREINCOME.revenue ", "ASHAREINCOME.revenue", "x.y.z", "ashareincome.revenue"],
            ["ASHAREINCOME.revenue", "ASHAREINCOME.revenue", "x.y.z", "ashareincome.revenue"],
        ),
        # ... but with a table listed they follow its columns, repeats removed.
        (["ASHAREINCOME"], ["ASHAREINCOME.revenue", "A.b", "A.b"], INCOME_FIELDS + ["A.b"]),
        # A bare column switches de-duplication on even without tables.
        ([], ["revenue", "A.b", "A.b"], ["A.b"]),
        # Bare and qualified forms of one field collapse onto the table-derived position.
        (
            ["ASHAREINCOME"],
            ["ASHAREINCOME.revenue", "tot_profit", "revenue", "X.y"],
            ["ASHAREINCOME.tot_profit", "ASHAREINCOME.revenue", "X.y"],
        ),
        (["ASHAREINCOME", "ASHAREINCOME"], None, INCOME_FIELDS),
        ([], None, []),
        ([], [], []),
    ],
)
def test_field_list_for_tables(tables, columns, expected):
    tables_before, columns_before = list(tables), None if columns is None else list(columns)
    result = field_list_for_tables(tables, columns)
    assert result == expected
    assert result == oracle_field_list(tables, columns)
    assert type(result) is list and result is not columns
    assert tables == tables_before and columns == columns_before


def test_non_text_columns_are_converted_with_str():
    class Named:
        def __str__(self):
            return "  net_roe "

    columns = [Named(), 2.5, None, 7, b"x"]
    assert field_list_for_tables(["PERSHAREINDEX"], columns) == ["PERSHAREINDEX.net_roe", "2.5"]
    assert field_list_for_tables([], [2.5, 2.5]) == ["2.5", "2.5"]


def test_columns_converted_to_a_str_subclass_become_plain_text():
    class Odd(str):
        def __hash__(self):
            return 1

        def __eq__(self, other):
            return True

    class Named:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            return Odd(self.text)

    result = field_list_for_tables(["ASHAREINCOME"], [Named("revenue"), "tot_profit"])
    assert result == ["ASHAREINCOME.revenue", "ASHAREINCOME.tot_profit"]
    result = field_list_for_tables([], [Named("A.b"), "a.b"])
    assert result == ["A.b", "a.b"] and [type(f) for f in result] == [str, str]


def test_result_is_independent_of_the_constants():
    result = field_list_for_tables(["CAPITALSTRUCTURE"])
    result.clear()
    assert tables_mod._TABLE_FIELDS["CAPITALSTRUCTURE"] == EXPECTED_COLUMNS["CAPITALSTRUCTURE"]
    qualified = ["A.b"]
    assert field_list_for_tables([], qualified) is not qualified


def test_constants_are_read_through_the_module_at_call_time(monkeypatch):
    monkeypatch.setattr(tables_mod, "_TABLE_FIELDS", {"T": ["a", "b"]})
    monkeypatch.setattr(tables_mod, "_ALIAS_TO_TABLE", {"tee": "T"})
    monkeypatch.setattr(tables_mod, "_XTDATA_ONLY", frozenset({"balance"}))
    assert field_list_for_tables(["T", "ASHAREINCOME"], ["b"]) == ["T.b"]
    assert table_of_field("t.a") == "T"
    assert resolve_table("T_E_E") == "T"
    assert resolve_table("t") == "T"
    with pytest.raises(ValueError, match="xtdata-only"):
        resolve_table("balance")
    with pytest.raises(ValueError) as e:
        resolve_table("income")
    assert str(e.value).endswith("Known: ['T', 'tee']")


def test_errors_raised_while_converting_propagate_and_mutation_does_not_crash():
    class Boom:
        def __str__(self):
            raise KeyError("boom")

    columns = ["revenue", Boom()]
    with pytest.raises(KeyError, match="boom"):
        field_list_for_tables(["ASHAREINCOME"], columns)
    assert columns[0] == "revenue" and len(columns) == 2

    class Shrinker:
        def __init__(self, target):
            self.target = target

        def __str__(self):
            self.target.clear()
            return "revenue"

    columns = []
    columns += [Shrinker(columns), "tot_profit"]
    assert field_list_for_tables(["ASHAREINCOME"], columns) == ["ASHAREINCOME.revenue"]

    with pytest.raises(TypeError):
        field_list_for_tables([["unhashable"]], None)


def test_a_table_lookup_that_changes_the_tables_list_does_not_crash(monkeypatch):
    tables = ["ZZZ", "ASHAREINCOME", "ASHAREINCOME"]

    class Collides:  # compared with "ZZZ" when that is looked up, and clears the caller's list then
        def __hash__(self):
            return hash("ZZZ")

        def __eq__(self, other):
            tables.clear()
            return False

    monkeypatch.setattr(tables_mod, "_TABLE_FIELDS", {**tables_mod._TABLE_FIELDS, Collides(): ["x"]})
    assert field_list_for_tables(tables, ["revenue"]) == []  # the list as it stands once the lookup is done
    assert tables == []


# ---------------------------------------------------------------- table_of_field


@pytest.mark.parametrize(
    "field, table",
    [
        ("ashareincome.revenue", "ASHAREINCOME"),
        ("PERSHAREINDEX.net_roe", "PERSHAREINDEX"),
        ("capitalstructure.a.b.c", "CAPITALSTRUCTURE"),
        ("ASHAREINCOME.", "ASHAREINCOME"),
        ("ashare\u0131ncome.revenue", "ASHAREINCOME"),
        ("revenue", None),
        ("", None),
        (".revenue", None),
        ("income.revenue", None),
        (" ashareincome.revenue", None),
        ("nope.revenue", None),
        ("\ud800.x", None),
    ],
)
def test_table_of_field(field, table):
    assert table_of_field(field) == table


# ---------------------------------------------------------------- argument types


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: resolve_table(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: resolve_table(StrSub("balance")), "Argument 'name' has incorrect type (expected str, got StrSub)"),
        (lambda: resolve_table(b"balance"), "Argument 'name' has incorrect type (expected str, got bytes)"),
        (lambda: table_of_field(None), "Argument 'field' has incorrect type (expected str, got NoneType)"),
        (lambda: table_of_field(StrSub("A.b")), "Argument 'field' has incorrect type (expected str, got StrSub)"),
        (
            lambda: field_list_for_tables(("ASHAREINCOME",)),
            "Argument 'tables' has incorrect type (expected list, got tuple)",
        ),
        (lambda: field_list_for_tables(None), "Argument 'tables' has incorrect type (expected list, got NoneType)"),
        (lambda: field_list_for_tables(ListSub()), "Argument 'tables' has incorrect type (expected list, got ListSub)"),
        (
            lambda: field_list_for_tables("ASHAREINCOME"),
            "Argument 'tables' has incorrect type (expected list, got str)",
        ),
        (
            lambda: field_list_for_tables([], ("revenue",)),
            "Argument 'columns' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: field_list_for_tables([], "revenue"),
            "Argument 'columns' has incorrect type (expected list, got str)",
        ),
        (lambda: field_list_for_tables((), ()), "Argument 'tables' has incorrect type (expected list, got tuple)"),
        (lambda: field_list_for_tables(), "field_list_for_tables() missing 1 required positional argument: 'tables'"),
        (lambda: resolve_table("a", "b"), "resolve_table() takes 1 positional argument but 2 were given"),
        (lambda: table_of_field(name="a"), "table_of_field() got an unexpected keyword argument 'name'"),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ---------------------------------------------------------------- properties against the plain-Python reading

NAME_PARTS = st.sampled_from(
    [a for a, _ in EXPECTED_ALIASES] + list(EXPECTED_COLUMNS) + ["top10holder", "HolderNum", "x", "", "."]
)
NOISE = st.text(alphabet="_ .\t\u3000\u0131\u00dfAbIi", max_size=3)
NAMES = st.one_of(st.text(max_size=8), st.builds(lambda a, b, c: a + b + c, NOISE, NAME_PARTS, NOISE))


def outcome(func, *args):
    try:
        return "ok", func(*args)
    except ValueError as e:
        return "error", str(e)


@settings(max_examples=300, deadline=None)
@given(NAMES)
def test_resolve_table_and_table_of_field_match_the_reference(name):
    assert outcome(resolve_table, name) == outcome(oracle_resolve, name)
    assert table_of_field(name) == oracle_table_of_field(name)
    assert table_of_field(name + ".col") == oracle_table_of_field(name + ".col")


COLUMN_ITEMS = st.one_of(
    st.sampled_from(["revenue", "tot_assets", "net_roe", "total_capital", "missing", " revenue ", ""]),
    st.sampled_from(["ASHAREINCOME.revenue", "A.b", " A.b "]),
    st.integers(-3, 3),
)


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.sampled_from(list(EXPECTED_COLUMNS) + ["balance", "X"]), max_size=4),
    st.one_of(st.none(), st.lists(COLUMN_ITEMS, max_size=6)),
)
def test_field_list_for_tables_matches_the_reference(tables, columns):
    assert field_list_for_tables(tables, columns) == oracle_field_list(tables, columns)


# ---------------------------------------------------------------- references


def test_repeated_calls_do_not_leak():
    def work():
        resolve_table(" Cash_Flow ")
        resolve_table("ashare\u0131ncome")
        for bad in ("", "top10holder", "nope", None):
            try:
                resolve_table(bad)
            except (ValueError, TypeError):
                pass
        field_list_for_tables(["ASHAREINCOME", "PERSHAREINDEX", "X"], ["revenue", 1, "A.b", "  "])
        field_list_for_tables(["CAPITALSTRUCTURE"])
        field_list_for_tables([], ["A.b", "A.b"])
        table_of_field("ashareincome.revenue")
        table_of_field("nope.x")

    for _ in range(200):
        work()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(5000):
        work()
    gc.collect()
    assert sys.getallocatedblocks() - before < 500
