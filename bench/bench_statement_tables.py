"""Time the compiled QMT financial table map against a plain-Python implementation.

Run with the installed package:  python bench/bench_statement_tables.py [--repeat N]
"""

import argparse
import itertools
import timeit

import pelorin_data.from_qmt.statement_tables as compiled

TABLE_FIELDS = {t: list(cols) for t, cols in compiled._TABLE_FIELDS.items()}
ALIAS_TO_TABLE = dict(compiled._ALIAS_TO_TABLE)
XTDATA_ONLY = frozenset(compiled._XTDATA_ONLY)


# ---------------------------------------------------------------- the plain-Python implementation


def resolve_table(name):
    key = name.strip()
    if not key:
        raise ValueError("empty dataset / table name")
    folded = key.lower().replace("_", "")
    if folded in XTDATA_ONLY:
        raise ValueError("Dataset `" + name + "` is MiniQMT/xtdata-only (holders).")
    if folded in ALIAS_TO_TABLE:
        return ALIAS_TO_TABLE[folded]
    upper = key.upper()
    if upper in TABLE_FIELDS:
        return upper
    raise ValueError(
        "Unknown QMT financial dataset `" + name + "`. Known: " + repr(sorted({*ALIAS_TO_TABLE, *TABLE_FIELDS}))
    )


def field_list_for_tables(tables, columns=None):
    bare, qualified = [], []
    for c in columns or []:
        s = str(c).strip()
        if s:
            (qualified if "." in s else bare).append(s)
    if qualified and not bare and not tables:
        return qualified
    out = []
    for t in tables:
        cols = TABLE_FIELDS.get(t, [])
        if bare:
            owned = set(cols)
            out.extend(t + "." + c for c in bare if c in owned)
        else:
            out.extend(t + "." + c for c in cols)
    out.extend(qualified)
    return list(dict.fromkeys(out))


def table_of_field(field):
    if "." not in field:
        return None
    head = field.split(".", 1)[0].upper()
    return head if head in TABLE_FIELDS else None


# ---------------------------------------------------------------- cases

ALL_TABLES = list(TABLE_FIELDS)
ALL_COLUMNS = [c for cols in TABLE_FIELDS.values() for c in cols]


def bare_list(n):
    # Every column of every table, plus names no table owns, cycled to length n.
    pool = ALL_COLUMNS + [f"not_a_column_{i}" for i in range(60)]
    return list(itertools.islice(itertools.cycle(pool), n))


def distinct_bare_list(n):
    # Every column of every table, then distinct names no table owns: no repeat to skip.
    return ALL_COLUMNS + [f"not_a_column_{i}" for i in range(n - len(ALL_COLUMNS))]


QUALIFIED = [f"{t}.{c}" for t, cols in TABLE_FIELDS.items() for c in cols]

CASES = [
    ("bare columns, 10,000 items, 5 tables", lambda f: f(ALL_TABLES, BARE_10K)),
    ("bare columns, 10,000 distinct, 5 tables", lambda f: f(ALL_TABLES, DISTINCT_10K)),
    ("whole tables, no columns, 5 tables", lambda f: f(ALL_TABLES)),
    ("qualified only, 10,000 items, no tables", lambda f: f([], QUALIFIED_10K)),
    ("qualified, 10,000 items, 5 tables", lambda f: f(ALL_TABLES, QUALIFIED_10K)),
    ("mixed bare + qualified, 10,000 items", lambda f: f(ALL_TABLES, MIXED_10K)),
    ("non-text items, 1,000", lambda f: f(ALL_TABLES, NON_TEXT_1K)),
]

BARE_10K = bare_list(10_000)
DISTINCT_10K = distinct_bare_list(10_000)
QUALIFIED_10K = list(itertools.islice(itertools.cycle(QUALIFIED), 10_000))
MIXED_10K = [q if i % 2 else b for i, (b, q) in enumerate(zip(BARE_10K, QUALIFIED_10K))]
NON_TEXT_1K = [i if i % 3 else f" {c} " for i, c in enumerate(bare_list(1_000))]

LOOKUPS = [
    (
        "resolve_table, 6 names",
        " Balance ",
        "ASHARE_INCOME",
        "per_share",
        "CAPITALSTRUCTURE",
        "Cash_Flow",
        "pershareindex",
    ),
    ("table_of_field, 6 fields", "ashareincome.revenue", "revenue", "PERSHAREINDEX.net_roe", "x.y", "", "a.b.c"),
]


def best(stmt, number, repeat):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    # The two implementations must agree before their times mean anything.
    for _, case in CASES:
        assert case(compiled.field_list_for_tables) == case(field_list_for_tables)

    print(f"{'case':44} {'compiled':>12} {'python':>12} {'speed-up':>9}")

    def row(label, c, p):
        print(f"{label:44} {c * 1e6:10.1f}us {p * 1e6:10.1f}us {p / c:8.1f}x")

    for label, case in CASES:
        number = 20 if "10,000" in label else 200
        c = best(lambda case=case: case(compiled.field_list_for_tables), number, args.repeat)
        p = best(lambda case=case: case(field_list_for_tables), number, args.repeat)
        row(label, c, p)

    resolve_names = LOOKUPS[0][1:]
    field_names = LOOKUPS[1][1:]
    c = best(lambda: [compiled.resolve_table(n) for n in resolve_names], 20_000, args.repeat)
    p = best(lambda: [resolve_table(n) for n in resolve_names], 20_000, args.repeat)
    row(LOOKUPS[0][0], c, p)
    c = best(lambda: [compiled.table_of_field(n) for n in field_names], 20_000, args.repeat)
    p = best(lambda: [table_of_field(n) for n in field_names], 20_000, args.repeat)
    row(LOOKUPS[1][0], c, p)

    # One membership test per column and table: the bare path should scale linearly with the list.
    print("\ndistinct bare-column scaling over 5 tables (compiled):")
    base = None
    for n in (10_000, 20_000, 40_000, 80_000):
        columns = distinct_bare_list(n)
        t = best(lambda columns=columns: compiled.field_list_for_tables(ALL_TABLES, columns), 10, args.repeat)
        base = base or t / n
        print(f"  {n:>6} items {t * 1e3:8.2f}ms  {t / n * 1e9:6.1f}ns/item  ({t / n / base:4.2f}x per item vs 10,000)")


if __name__ == "__main__":
    main()
