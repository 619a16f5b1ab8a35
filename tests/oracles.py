"""Plain-Python readings of the zone and financial-field rules, shared by the
property tests and the fast-path tests as their independent references."""

MARKET_ZONES = {
    "HK": "Asia/Hong_Kong", "US": "America/New_York", "SH": "Asia/Shanghai", "SZ": "Asia/Shanghai",
    "CN": "Asia/Shanghai", "SG": "Asia/Singapore", "JP": "Asia/Tokyo", "MY": "Asia/Kuala_Lumpur",
    "CA": "America/Toronto", "AU": "Australia/Sydney",
}
CHICAGO = [".CBOT.", ".CME.", ".NYMEX.", ".COMEX.", " CBOT ", " CME ", " NYMEX ", " COMEX "]


def infer_exchange_tz(ticker):
    t = ticker.upper()
    if "." in t and t.split(".", 1)[0] in MARKET_ZONES:
        return MARKET_ZONES[t.split(".", 1)[0]]
    if any(m in t for m in CHICAGO):
        return "America/Chicago"
    if ".HK" in t or " HK " in t:
        return "Asia/Hong_Kong"
    if " US EQUITY" in t or " US " in t:
        return "America/New_York"
    return None


def field_list_for_tables(table_fields, tables, columns=None):
    bare, qualified = [], []
    for c in columns or []:
        s = str.strip(str(c))
        if s:
            (qualified if "." in s else bare).append(s)
    if qualified and not bare and not tables:
        return qualified
    out = []
    for t in tables:
        cols = table_fields.get(t, [])
        out += [t + "." + c for c in bare if c in cols] if bare else [t + "." + c for c in cols]
    return list(dict.fromkeys(out + qualified))
