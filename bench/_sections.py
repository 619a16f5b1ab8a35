"""A benchmark's section of bench/RESULTS.md (or of another file): written between its two marker lines."""

import re
from pathlib import Path


def write_section(path, text, start, end):
    """Put ``text`` (which begins with ``start`` and ends with ``end``) into the file, replacing an earlier
    section between the same markers and leaving the rest of the file alone."""
    target = Path(path)
    old = target.read_text() if target.exists() else ""
    pattern = re.compile(re.escape(start) + ".*?" + re.escape(end), re.S)
    new = pattern.sub(lambda _: text, old) if pattern.search(old) else old.rstrip("\n") + "\n\n" + text + "\n"
    target.write_text(new.lstrip("\n"))
