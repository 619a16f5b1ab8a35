"""Big QMT: the bridge client, the field map and the financial table map."""
