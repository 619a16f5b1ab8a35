// pelorin_data.from_qmt.statement_tables: Big QMT financial table ids, their columns and the dataset aliases.
#include "glue.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using glue::Args;
using glue::Param;
using glue::Ref;
using glue::Signature;
using glue::Type;
using std::string_view;

// ---------------------------------------------------------------- tables

// Column names are the vendor's own, misspellings included (advance_peceipts).
constexpr string_view kBalanceSheet[] = {
    "int_rcv",
    "fin_assets_avail_for_sale",
    "held_to_mty_invest",
    "long_term_eqy_invest",
    "fix_assets",
    "intang_assets",
    "deferred_tax_assets",
    "tot_assets",
    "tradable_fin_liab",
    "empl_ben_payable",
    "taxes_surcharges_payable",
    "int_payable",
    "bonds_payable",
    "deferred_tax_liab",
    "tot_liab",
    "cap_stk",
    "cap_rsrv",
    "surplus_rsrv",
    "undistributed_profit",
    "tot_shrhldr_eqy_excl_min_int",
    "minority_int",
    "tot_liab_shrhldr_eqy",
    "total_equity",
    "cash_equivalents",
    "bill_receivable",
    "account_receivable",
    "advance_payment",
    "other_receivable",
    "other_current_assets",
    "total_current_assets",
    "inventories",
    "constru_in_process",
    "construction_materials",
    "long_deferred_expense",
    "total_non_current_assets",
    "shortterm_loan",
    "dividend_payable",
    "other_payable",
    "non_current_liability_in_one_year",
    "other_current_liability",
    "longterm_account_payable",
    "accounts_payable",
    "advance_peceipts",
    "total_current_liability",
    "notes_payable",
    "long_term_loans",
    "grants_received",
    "other_non_current_liabilities",
    "non_current_liabilities",
    "specific_reserves",
    "goodwill",
};

constexpr string_view kIncome[] = {
    "plus_net_invest_inc",
    "incl_inc_invest_assoc_jv_entp",
    "less_taxes_surcharges_ops",
    "revenue",
    "total_operating_cost",
    "revenue_inc",
    "total_expense",
    "less_impair_loss_assets",
    "oper_profit",
    "plus_non_oper_rev",
    "less_non_oper_exp",
    "tot_profit",
    "inc_tax",
    "net_profit_incl_min_int_inc",
    "net_profit_excl_min_int_inc",
    "less_gerl_admin_exp",
    "sale_expense",
    "financial_expense",
    "total_income",
    "total_income_minority",
    "change_income_fair_value",
    "earned_premium",
};

constexpr string_view kCashFlow[] = {
    "other_cash_recp_ral_oper_act",
    "stot_cash_inflows_oper_act",
    "cash_pay_beh_empl",
    "pay_all_typ_tax",
    "other_cash_pay_ral_oper_act",
    "stot_cash_outflows_oper_act",
    "net_cash_flows_oper_act",
    "cash_recp_return_invest",
    "net_cash_recp_disp_fiolta",
    "stot_cash_inflows_inv_act",
    "cash_paid_invest",
    "cash_pay_acq_const_fiolta",
    "other_cash_pay_ral_inv_act",
    "stot_cash_outflows_inv_act",
    "net_cash_flows_inv_act",
    "cash_recp_cap_contrib",
    "cash_recp_borrow",
    "other_cash_recp_ral_fnc_act",
    "stot_cash_inflows_fnc_act",
    "cash_prepay_amt_borr",
    "cash_pay_dist_dpcp_int_exp",
    "other_cash_pay_ral_fnc_act",
    "stot_cash_outflows_fnc_act",
    "net_cash_flows_fnc_act",
    "eff_fx_flu_cash",
    "net_incr_cash_cash_equ",
    "goods_sale_and_service_render_cash",
    "tax_levy_refund",
    "goods_and_services_cash_paid",
    "net_cash_deal_subcompany",
    "cash_from_mino_s_invest_sub",
    "fix_intan_other_asset_dispo_cash_payment",
};

constexpr string_view kCapitalStructure[] = {
    "total_capital",
    "circulating_capital",
    "restrict_circulating_capital",
};

constexpr string_view kPerShareIndex[] = {
    "s_fa_ocfps",
    "s_fa_bps",
    "s_fa_eps_basic",
    "s_fa_eps_diluted",
    "s_fa_undistributedps",
    "s_fa_surpluscapitalps",
    "adjusted_earnings_per_share",
    "inc_revenue",
    "inc_gross_profit",
    "inc_profit_before_tax",
    "du_profit",
    "inc_net_profit",
    "adjusted_net_profit",
    "du_return_on_equity",
    "sales_gross_profit",
    "inc_revenue_rate",
    "du_profit_rate",
    "inc_net_profit_rate",
    "adjusted_net_profit_rate",
    "inc_total_revenue_annual",
    "inc_net_profit_to_shareholders_annual",
    "adjusted_profit_to_profit_annual",
    "equity_roe",
    "net_roe",
    "total_roe",
    "gross_profit",
    "net_profit",
    "actual_tax_rate",
    "pre_pay_operate_income",
    "sales_cash_flow",
    "gear_ratio",
    "inventory_turnover",
};

struct Table {
    string_view id;
    std::span<const string_view> columns;
};

constexpr Table kTables[] = {
    {"ASHAREBALANCESHEET", kBalanceSheet},   {"ASHAREINCOME", kIncome},         {"ASHARECASHFLOW", kCashFlow},
    {"CAPITALSTRUCTURE", kCapitalStructure}, {"PERSHAREINDEX", kPerShareIndex},
};

struct Alias {
    string_view alias;  // folded: lower case, no underscores
    string_view table;
};

constexpr Alias kAliases[] = {
    {"balance", "ASHAREBALANCESHEET"},  {"asharebalancesheet", "ASHAREBALANCESHEET"},
    {"income", "ASHAREINCOME"},         {"ashareincome", "ASHAREINCOME"},
    {"cashflow", "ASHARECASHFLOW"},     {"asharecashflow", "ASHARECASHFLOW"},
    {"capital", "CAPITALSTRUCTURE"},    {"capitalstructure", "CAPITALSTRUCTURE"},
    {"pershareindex", "PERSHAREINDEX"}, {"pershare", "PERSHAREINDEX"},
};

// Holder datasets: MiniQMT's xtdata serves them, Big QMT does not.
constexpr string_view kXtdataOnly[] = {"holdernum", "top10holder", "top10flowholder"};

constexpr int table_index(string_view id)
{
    for (std::size_t i = 0; i < std::size(kTables); ++i) {
        if (kTables[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

constexpr bool aliases_name_tables()
{
    for (const Alias& a : kAliases) {
        if (table_index(a.table) < 0) return false;
    }
    return true;
}

// A bare column picks its table by name alone, so no column may sit in two tables.
constexpr bool columns_unique()
{
    for (std::size_t t = 0; t < std::size(kTables); ++t) {
        for (std::size_t i = 0; i < kTables[t].columns.size(); ++i) {
            for (std::size_t u = t; u < std::size(kTables); ++u) {
                for (std::size_t j = (u == t ? i + 1 : 0); j < kTables[u].columns.size(); ++j) {
                    if (kTables[t].columns[i] == kTables[u].columns[j]) return false;
                }
            }
        }
    }
    return true;
}

static_assert(std::size(kBalanceSheet) == 51 && std::size(kIncome) == 22 && std::size(kCashFlow) == 32 &&
              std::size(kCapitalStructure) == 3 && std::size(kPerShareIndex) == 32);
static_assert(aliases_name_tables());
static_assert(columns_unique());

// ---------------------------------------------------------------- builders

Ref build_list(std::span<const string_view> items)
{
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref s = glue::str(items[i]);
        if (!s) return {};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

// `_TABLE_FIELDS` and `_ALIAS_TO_TABLE`, sharing one str object per table id.
bool build_tables(PyObject* m)
{
    Ref ids[std::size(kTables)];
    Ref fields = Ref::steal(PyDict_New());
    if (!fields) return false;
    for (std::size_t i = 0; i < std::size(kTables); ++i) {
        ids[i] = Ref::steal(PyUnicode_InternFromString(std::string(kTables[i].id).c_str()));
        Ref columns = build_list(kTables[i].columns);
        if (!ids[i] || !columns || PyDict_SetItem(fields.get(), ids[i].get(), columns.get()) < 0) return false;
    }
    if (!glue::add(m, "_TABLE_FIELDS", fields)) return false;

    Ref aliases = Ref::steal(PyDict_New());
    if (!aliases) return false;
    for (const Alias& a : kAliases) {
        Ref key = glue::str(a.alias);
        if (!key || PyDict_SetItem(aliases.get(), key.get(), ids[table_index(a.table)].get()) < 0) return false;
    }
    return glue::add(m, "_ALIAS_TO_TABLE", aliases);
}

Ref build_frozenset(std::span<const string_view> items)
{
    Ref list = build_list(items);
    if (!list) return {};
    return Ref::steal(PyFrozenSet_New(list.get()));
}

// ---------------------------------------------------------------- helpers

// `key in mapping` then `mapping[key]`: 1 with `out` set, 0 when missing, -1 with an error.
int lookup(PyObject* mapping, PyObject* key, Ref& out)
{
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        out = Ref::borrow(v);
        return v ? 1 : (PyErr_Occurred() ? -1 : 0);
    }
    out = Ref::steal(PyObject_GetItem(mapping, key));
    if (out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
}

// `key.lower().replace("_", "")`.
Ref fold(PyObject* key)
{
    string_view v;
    if (glue::ascii(key, v)) {
        char small[64];
        std::string large;
        char* out = small;
        if (v.size() > sizeof small) {
            large.resize(v.size());
            out = large.data();
        }
        std::size_t n = 0;
        for (char c : v) {
            if (c != '_') out[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        return glue::str({out, n});
    }
    Ref lowered = glue::lower(key);
    Ref underscore = glue::str("_");
    Ref nothing = glue::str("");
    if (!lowered || !underscore || !nothing) return {};
    return Ref::steal(PyUnicode_Replace(lowered.get(), underscore.get(), nothing.get(), -1));
}

// Index of the first "." in str `s`, -1 when there is none, -2 with an error.
Py_ssize_t find_dot(PyObject* s)
{
    const Py_ssize_t n = PyUnicode_GetLength(s);
    if (n < 0) return -2;
    return PyUnicode_FindChar(s, '.', 0, n, 1);
}

// ---------------------------------------------------------------- resolve_table

constexpr Param kResolveParams[] = {glue::arg("name", Type::Str)};
constexpr Signature kResolve{"resolve_table", kResolveParams};

void raise_holders(PyObject* name)
{
    PyErr_Format(PyExc_ValueError,
                 "Dataset `%U` is MiniQMT/xtdata-only (holders). Big QMT supports "
                 "Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX).",
                 name);
}

// Every alias and every table id, each once, as `repr(sorted(...))`.
void raise_unknown(PyObject* name, PyObject* aliases, PyObject* table_fields)
{
    Ref known = Ref::steal(PySet_New(aliases));
    Ref ids = Ref::steal(PyObject_GetIter(table_fields));
    if (!known || !ids) return;
    while (Ref id = Ref::steal(PyIter_Next(ids.get()))) {
        if (PySet_Add(known.get(), id.get()) < 0) return;
    }
    if (PyErr_Occurred()) return;
    Ref listed = Ref::steal(PySequence_List(known.get()));
    if (!listed || PyList_Sort(listed.get()) < 0) return;
    Ref shown = Ref::steal(PyObject_Repr(listed.get()));
    if (!shown) return;
    PyErr_Format(PyExc_ValueError, "Unknown QMT financial dataset `%U`. Known: %U", name, shown.get());
}

Ref resolve_table(PyObject* m, const Args& a)
{
    PyObject* name = a[kResolve.at("name")];
    Ref key = glue::strip(name);
    if (!key) return {};
    if (PyUnicode_GetLength(key.get()) == 0) {
        PyErr_SetString(PyExc_ValueError, "empty dataset / table name");
        return {};
    }

    Ref folded = fold(key.get());
    Ref xtdata_only = glue::global(m, GLUE_STR("_XTDATA_ONLY"));
    if (!folded || !xtdata_only) return {};
    const int holders = PySequence_Contains(xtdata_only.get(), folded.get());
    if (holders < 0) return {};
    if (holders) {
        raise_holders(name);
        return {};
    }

    Ref aliases = glue::global(m, GLUE_STR("_ALIAS_TO_TABLE"));
    if (!aliases) return {};
    Ref table;
    const int aliased = lookup(aliases.get(), folded.get(), table);
    if (aliased) return table;  // the table id, or an error

    Ref upper = glue::upper(key.get());
    Ref table_fields = glue::global(m, GLUE_STR("_TABLE_FIELDS"));
    if (!upper || !table_fields) return {};
    const int is_table = PySequence_Contains(table_fields.get(), upper.get());
    if (is_table < 0) return {};
    if (is_table) return upper;

    raise_unknown(name, aliases.get(), table_fields.get());
    return {};
}

// ---------------------------------------------------------------- field_list_for_tables

constexpr Param kFieldListParams[] = {glue::arg("tables", Type::List), glue::opt("columns", Type::OptList)};
constexpr Signature kFieldList{"field_list_for_tables", kFieldListParams};

// A new list that takes over the references held in `items`.
Ref list_of(std::vector<Ref>& items)
{
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return list;
}

// Splits `columns` into bare and qualified texts, stripped, empties dropped, input order kept.
// Every text in either list is an exact str.
bool sort_columns(PyObject* columns, Ref& bare_list, Ref& qualified_list)
{
    std::vector<Ref> bare;
    std::vector<Ref> qualified;
    // str() of an item may run Python code that changes the list, so its size is read every turn.
    for (Py_ssize_t i = 0; i < PyList_Size(columns); ++i) {
        Ref item = Ref::borrow(PyList_GetItem(columns, i));
        Ref column;
        bool has_dot = false;
        string_view v;
        if (PyUnicode_CheckExact(item.get()) && glue::ascii(item.get(), v)) {
            // The common item, a plain ASCII str: str() is the item itself, and the
            // emptiness and dot tests read the stripped bytes.
            column = glue::strip(item.get(), v);
            if (!column) return false;
            if (column.get() != item.get() && !glue::utf8(column.get(), v)) return false;
            if (v.empty()) continue;
            has_dot = v.find('.') != string_view::npos;
        } else {
            Ref text = Ref::steal(PyObject_Str(item.get()));
            // A __str__ may answer with a str subclass; the column is plain text from here on, hashed and
            // compared as text (its own __hash__/__eq__ would decide set membership otherwise).
            if (text && !PyUnicode_CheckExact(text.get())) text = Ref::steal(PyUnicode_FromObject(text.get()));
            if (!text) return false;
            column = glue::strip(text.get());
            if (!column) return false;
            const Py_ssize_t n = PyUnicode_GetLength(column.get());
            if (n < 0) return false;
            if (n == 0) continue;
            const Py_ssize_t dot = find_dot(column.get());
            if (dot == -2) return false;
            has_dot = dot >= 0;
        }
        (has_dot ? qualified : bare).push_back(std::move(column));
    }
    bare_list = list_of(bare);
    qualified_list = list_of(qualified);
    return bare_list && qualified_list;
}

// `bare` without repeats, first occurrences in order: a repeated bare column could only
// yield fields already emitted, so a long bare list costs its membership tests per distinct column.
Ref distinct(PyObject* bare)
{
    Ref seen = Ref::steal(PySet_New(nullptr));
    Ref out = Ref::steal(PyList_New(0));
    if (!seen || !out) return {};
    const Py_ssize_t n = PyList_Size(bare);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* column = PyList_GetItem(bare, i);
        const Py_ssize_t before = PySet_Size(seen.get());
        if (PySet_Add(seen.get(), column) < 0) return {};
        if (PySet_Size(seen.get()) > before && PyList_Append(out.get(), column) < 0) return {};
    }
    return out;
}

// The output list with first-occurrence de-duplication.
class FieldList {
public:
    bool init()
    {
        out_ = Ref::steal(PyList_New(0));
        seen_ = Ref::steal(PySet_New(nullptr));
        return out_ && seen_;
    }

    bool add(PyObject* field)
    {
        // One hash-table probe: adding a member already there leaves the size as it was.
        const Py_ssize_t before = PySet_Size(seen_.get());
        if (PySet_Add(seen_.get(), field) < 0) return false;
        return PySet_Size(seen_.get()) == before || PyList_Append(out_.get(), field) == 0;
    }

    bool add(PyObject* prefix, PyObject* column)
    {
        Ref field = Ref::steal(PyUnicode_Concat(prefix, column));
        return field && add(field.get());
    }

    Ref take() { return std::move(out_); }

private:
    Ref out_;
    Ref seen_;
};

// Appends the table's fields: the bare columns it owns, or all of its columns.
bool add_table(FieldList& out, PyObject* table, PyObject* table_columns, PyObject* dot, PyObject* bare)
{
    Ref prefix = Ref::steal(PyUnicode_Concat(table, dot));
    if (!prefix) return false;

    const Py_ssize_t nbare = PyList_Size(bare);
    if (nbare > 0) {
        Ref owned = Ref::steal(PySet_New(table_columns));
        if (!owned) return false;
        // `bare` is ours alone; nothing else can change it under the walk.
        for (Py_ssize_t j = 0; j < nbare; ++j) {
            PyObject* column = PyList_GetItem(bare, j);
            const int has = PySet_Contains(owned.get(), column);
            if (has < 0 || (has && !out.add(prefix.get(), column))) return false;
        }
        return true;
    }

    Ref it = Ref::steal(PyObject_GetIter(table_columns));
    if (!it) return false;
    while (Ref column = Ref::steal(PyIter_Next(it.get()))) {
        if (!out.add(prefix.get(), column.get())) return false;
    }
    return !PyErr_Occurred();
}

// ---------------------------------------------------------------- the tables as the exec slot built them

// The five column lists bound in `_TABLE_FIELDS` at exec, with what a call would otherwise
// rebuild from them every time: each column's place among all 140, and every `TABLE.column`
// text. A call uses these only for a table whose entry in the `_TABLE_FIELDS` it reads is
// still that very list holding those very str objects, and whose id it names exactly; the
// columns are unique across the tables (checked above), so a column's place says which
// table owns it. The latest import's objects replace an earlier one's.
constexpr std::size_t kTableCount = std::size(kTables);
constexpr std::size_t kColumnCount = [] {
    std::size_t n = 0;
    for (const Table& t : kTables) n += t.columns.size();
    return n;
}();

struct Known {
    PyObject* ids[kTableCount] = {};
    PyObject* lists[kTableCount] = {};
    PyObject* columns[kTableCount] = {};  // tuple: the list's items as built
    PyObject* fields[kTableCount] = {};   // tuple: "TABLE.column" for each
    Py_ssize_t first[kTableCount] = {};   // place of the table's first column among all
    PyObject* column_place = nullptr;     // dict: column -> place
    PyObject* field_place = nullptr;      // dict: "TABLE.column" -> place
};
Known g_known;

// Which known table `table` (an exact str) names with `columns` as its list: its index, or -1.
int known_table(PyObject* table, PyObject* columns)
{
    for (std::size_t k = 0; k < kTableCount; ++k) {
        if (columns != g_known.lists[k]) continue;
        if (table != g_known.ids[k] && PyUnicode_Compare(table, g_known.ids[k]) != 0) return -1;
        const Py_ssize_t n = PyTuple_Size(g_known.columns[k]);
        if (PyList_Size(columns) != n) return -1;
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (PyList_GetItem(columns, j) != PyTuple_GetItem(g_known.columns[k], j)) return -1;
        }
        return static_cast<int>(k);
    }
    return -1;
}

// The place of `text` in `places` (exact str keys, small int values), or -1.
Py_ssize_t place_of(PyObject* places, PyObject* text, bool& failed)
{
    PyObject* v = PyDict_GetItemWithError(places, text);
    if (!v) {
        failed = PyErr_Occurred() != nullptr;
        return -1;
    }
    return PyLong_AsSsize_t(v);
}

// The field list when every listed table is a known one (or not in `_TABLE_FIELDS`):
// fields come from the prepared texts, and a bitmap of emitted places replaces the
// de-duplication set for every field a table can yield.
Ref known_field_list(const std::vector<int>& which, PyObject* bare, PyObject* qualified)
{
    std::vector<bool> emitted(kColumnCount, false);
    bool table_done[kTableCount] = {};
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    const Py_ssize_t nbare = PyList_Size(bare);
    std::vector<Py_ssize_t> places;
    if (nbare > 0) {
        places.reserve(static_cast<std::size_t>(nbare));
        for (Py_ssize_t j = 0; j < nbare; ++j) {
            bool failed = false;
            places.push_back(place_of(g_known.column_place, PyList_GetItem(bare, j), failed));
            if (failed) return {};
        }
    }
    for (const int k : which) {
        // A table listed again yields nothing new; an unknown one yields nothing.
        if (k < 0 || table_done[k]) continue;
        table_done[k] = true;
        PyObject* fields = g_known.fields[k];
        const Py_ssize_t first = g_known.first[k];
        const Py_ssize_t count = PyTuple_Size(fields);
        if (nbare == 0) {
            for (Py_ssize_t j = 0; j < count; ++j) {
                emitted[static_cast<std::size_t>(first + j)] = true;
                if (PyList_Append(out.get(), PyTuple_GetItem(fields, j)) < 0) return {};
            }
            continue;
        }
        for (const Py_ssize_t place : places) {
            if (place < first || place >= first + count || emitted[static_cast<std::size_t>(place)]) continue;
            emitted[static_cast<std::size_t>(place)] = true;
            if (PyList_Append(out.get(), PyTuple_GetItem(fields, place - first)) < 0) return {};
        }
    }
    // A qualified text equal to a known field takes that field's place; any other is
    // de-duplicated among themselves (no table yielded it).
    Ref others;
    const Py_ssize_t nqualified = PyList_Size(qualified);
    for (Py_ssize_t j = 0; j < nqualified; ++j) {
        PyObject* field = PyList_GetItem(qualified, j);
        bool failed = false;
        const Py_ssize_t place = place_of(g_known.field_place, field, failed);
        if (failed) return {};
        if (place >= 0) {
            if (emitted[static_cast<std::size_t>(place)]) continue;
            emitted[static_cast<std::size_t>(place)] = true;
        } else {
            if (!others) others = Ref::steal(PySet_New(nullptr));
            if (!others) return {};
            const Py_ssize_t before = PySet_Size(others.get());
            if (PySet_Add(others.get(), field) < 0) return {};
            if (PySet_Size(others.get()) == before) continue;
        }
        if (PyList_Append(out.get(), field) < 0) return {};
    }
    return out;
}

Ref field_list_for_tables(PyObject* m, const Args& a)
{
    PyObject* tables = a[kFieldList.at("tables")];
    PyObject* columns = a.or_none(kFieldList.at("columns"));

    Ref bare;
    Ref qualified;
    if (columns != Py_None) {
        if (!sort_columns(columns, bare, qualified)) return {};
    } else {
        bare = Ref::steal(PyList_New(0));
        qualified = Ref::steal(PyList_New(0));
        if (!bare || !qualified) return {};
    }

    // Qualified fields alone pass through as given, repeats and all.
    if (PyList_Size(qualified.get()) > 0 && PyList_Size(bare.get()) == 0 && PyList_Size(tables) == 0) {
        return qualified;
    }

    Ref table_fields = glue::global(m, GLUE_STR("_TABLE_FIELDS"));
    if (!table_fields) return {};

    // Exact str tables looked up in a plain dict are looked up first; when each is a known
    // table (or absent) the prepared fields serve. A key of another type in the dict may still
    // run Python code as it is compared (an __eq__ that changes `tables`): the items are held
    // while they are used, and a list that changed meanwhile is left to the general path.
    bool plain = PyDict_CheckExact(table_fields.get()) && g_known.column_place;
    const Py_ssize_t ntables = PyList_Size(tables);
    for (Py_ssize_t i = 0; plain && i < ntables; ++i) plain = PyUnicode_CheckExact(PyList_GetItem(tables, i));
    if (plain) {
        std::vector<int> which;
        which.reserve(static_cast<std::size_t>(ntables));
        for (Py_ssize_t i = 0; plain && i < ntables; ++i) {
            Ref table = Ref::borrow(PyList_GetItem(tables, i));
            Ref cols = Ref::borrow(PyDict_GetItemWithError(table_fields.get(), table.get()));
            if (!cols && PyErr_Occurred()) return {};
            const int k = cols ? known_table(table.get(), cols.get()) : -1;
            plain = (!cols || k >= 0) && PyList_Size(tables) == ntables && PyList_GetItem(tables, i) == table.get();
            which.push_back(k);
        }
        if (plain) return known_field_list(which, bare.get(), qualified.get());
    }

    // Any other tables: the fields are built and de-duplicated as they come.
    if (PyList_Size(bare.get()) > 1) {
        bare = distinct(bare.get());
        if (!bare) return {};
    }
    Ref dot = glue::str(".");
    FieldList out;
    if (!dot || !out.init()) return {};

    // Hashing a table item may run Python code, so the size of `tables` is read every turn.
    for (Py_ssize_t i = 0; i < PyList_Size(tables); ++i) {
        Ref table = Ref::borrow(PyList_GetItem(tables, i));
        Ref table_columns;
        const int known = lookup(table_fields.get(), table.get(), table_columns);
        if (known < 0) return {};
        if (known && !add_table(out, table.get(), table_columns.get(), dot.get(), bare.get())) return {};
    }

    const Py_ssize_t nqualified = PyList_Size(qualified.get());
    for (Py_ssize_t j = 0; j < nqualified; ++j) {
        if (!out.add(PyList_GetItem(qualified.get(), j))) return {};
    }
    return out.take();
}

// ---------------------------------------------------------------- table_of_field

constexpr Param kTableOfFieldParams[] = {glue::arg("field", Type::Str)};
constexpr Signature kTableOfField{"table_of_field", kTableOfFieldParams};

// `field.split(".", 1)[0].upper()` into `out`: 1, or 0 when there is no ".", -1 with an error.
int upper_table_part(PyObject* field, Ref& out)
{
    string_view v;
    if (glue::ascii(field, v)) {
        const auto dot = v.find('.');
        if (dot == string_view::npos) return 0;
        std::string head(v.substr(0, dot));
        for (char& c : head) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        out = glue::str(head);
        return out ? 1 : -1;
    }
    const Py_ssize_t dot = find_dot(field);
    if (dot < 0) return dot == -1 ? 0 : -1;
    Ref head = Ref::steal(PyUnicode_Substring(field, 0, dot));
    if (!head) return -1;
    out = glue::upper(head.get());
    return out ? 1 : -1;
}

Ref table_of_field(PyObject* m, const Args& a)
{
    Ref table;
    const int qualified = upper_table_part(a[kTableOfField.at("field")], table);
    if (qualified <= 0) return qualified == 0 ? glue::none() : Ref{};
    Ref table_fields = glue::global(m, GLUE_STR("_TABLE_FIELDS"));
    if (!table_fields) return {};
    // Only a table id is an answer; any other table part yields None.
    const int is_table = PySequence_Contains(table_fields.get(), table.get());
    if (is_table < 0) return {};
    return is_table ? std::move(table) : glue::none();
}

// ---------------------------------------------------------------- module

// Fills g_known from the `_TABLE_FIELDS` just bound.
bool remember_tables(PyObject* m)
{
    Ref table_fields = glue::global(m, GLUE_STR("_TABLE_FIELDS"));
    Ref column_place = Ref::steal(PyDict_New());
    Ref field_place = Ref::steal(PyDict_New());
    if (!table_fields || !column_place || !field_place) return false;
    Known known;
    std::vector<Ref> held;  // owns what `known` points at until it is complete
    Py_ssize_t place = 0;
    for (std::size_t k = 0; k < kTableCount; ++k) {
        Ref id = glue::str(kTables[k].id);
        if (!id) return false;
        PyObject* list = PyDict_GetItemWithError(table_fields.get(), id.get());
        if (!list) return false;
        Ref columns = Ref::steal(PyList_AsTuple(list));
        if (!columns) return false;
        const Py_ssize_t n = PyTuple_Size(columns.get());
        Ref fields = Ref::steal(PyTuple_New(n));
        if (!fields) return false;
        known.first[k] = place;
        for (Py_ssize_t j = 0; j < n; ++j, ++place) {
            PyObject* column = PyTuple_GetItem(columns.get(), j);
            Ref at = Ref::steal(PyLong_FromSsize_t(place));
            Ref field = Ref::steal(PyUnicode_FromFormat("%U.%U", id.get(), column));
            if (!at || !field || PyDict_SetItem(column_place.get(), column, at.get()) < 0 ||
                PyDict_SetItem(field_place.get(), field.get(), at.get()) < 0) {
                return false;
            }
            PyTuple_SetItem(fields.get(), j, field.release());
        }
        known.ids[k] = id.get();
        known.lists[k] = list;
        known.columns[k] = columns.get();
        known.fields[k] = fields.get();
        held.push_back(std::move(id));
        held.push_back(Ref::borrow(list));
        held.push_back(std::move(columns));
        held.push_back(std::move(fields));
    }
    if (place != static_cast<Py_ssize_t>(kColumnCount)) {
        PyErr_SetString(PyExc_SystemError, "_TABLE_FIELDS does not hold the tables as built");
        return false;
    }
    known.column_place = column_place.release();
    known.field_place = field_place.release();
    for (Ref& r : held) r.release();  // kept for the life of the process, with g_known
    std::swap(known, g_known);
    // The previous import's objects, if any, are let go.
    for (std::size_t k = 0; k < kTableCount; ++k) {
        Py_XDECREF(known.ids[k]);
        Py_XDECREF(known.lists[k]);
        Py_XDECREF(known.columns[k]);
        Py_XDECREF(known.fields[k]);
    }
    Py_XDECREF(known.column_place);
    Py_XDECREF(known.field_place);
    return true;
}

PyMethodDef kMethods[] = {
    {"resolve_table", glue::fastcall<kResolve, resolve_table>(), glue::kFastcall,
     glue::docstring<kResolve, "resolve_table(name: str) -> str\n"
      "Map an alias or native table name to the Big QMT table id.">()},
    {"field_list_for_tables", glue::fastcall<kFieldList, field_list_for_tables>(), glue::kFastcall,
     glue::docstring<kFieldList,
      "field_list_for_tables(tables: List[str], columns: Optional[List[str]] = None) -> List[str]\n"
      "Build ``TABLE.col`` list for one or more Big QMT tables.\n"
      "\n"
      "``columns`` may be bare column names (applied only to tables that own them)\n"
      "or already qualified ``TABLE.col`` strings.">()},
    {"table_of_field", glue::fastcall<kTableOfField, table_of_field>(), glue::kFastcall,
     glue::docstring<kTableOfField, "table_of_field(field: str) -> Optional[str]\n"
      "Return table name for a ``TABLE.col`` field, else None.">()},
    {nullptr, nullptr, 0, nullptr},
};

int exec(PyObject* m)
{
    for (const char* name : {"Dict", "List", "Optional"}) {
        if (!glue::import_from(m, "typing", name)) return -1;
    }
    if (!build_tables(m) || !remember_tables(m)) return -1;
    return glue::add(m, "_XTDATA_ONLY", build_frozenset(kXtdataOnly)) ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "pelorin_data.from_qmt.statement_tables",
    "Big QMT financial table / field map for get_datasets.\n"
    "\n"
    "Maps xtdata-style dataset aliases and native Big QMT table names to\n"
    "``TABLE.column`` field lists for ``ContextInfo.get_raw_financial_data``.\n"
    "\n"
    "Docs: https://dict.thinktrader.net/innerApi/data_function.html#contextinfo-get-raw-financial-data",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_statement_tables() { return PyModuleDef_Init(&kModule); }
