"""The one-line message of an error, for the command line and for agents' tool results.

One rule for both:

- the text is the exception's own (its single text argument, else ``str(exc)``);
- an exception of one of the dependencies (redis-py's ConnectionError, pandas'
  OutOfBoundsDatetime, zoneinfo's ZoneInfoNotFoundError, ...) is prefixed with its
  class name, which its bare text often needs to be understood; so is a KeyError,
  whose text is only the missing key. This package's own and Python's other
  built-in exceptions speak for themselves; an empty text is the class name;
- control characters (newlines included) are shown as escapes, so that the report
  stays one line and a line forged inside an input shows as such; the ends are
  stripped;
- the message is at most ``MAX_CHARS`` characters: a longer one keeps its head and
  its tail around an ellipsis, so that an echoed input of any size costs a bounded
  amount of the reader's screen or context.
"""

from __future__ import annotations

MAX_CHARS = 300
ELLIPSIS = "\u2026"
# Of a message cut to MAX_CHARS, the part kept from its end: what is accepted is often said last.
_TAIL = 100
_NAMED_BUILTINS = (KeyError,)


def _escape_controls(text: str) -> str:
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1] for c in text)


def one_line_text(text: str, limit: int = MAX_CHARS) -> str:
    """``text`` as one line of at most ``limit`` characters (control characters escaped, a long middle elided)."""
    text = text.strip()
    if len(text) > 2 * limit:
        # Escaping only lengthens the text: cut first, so that a huge input costs no more than the kept ends.
        text = text[:limit] + text[-limit:]
    text = _escape_controls(text)
    if len(text) > limit:
        tail = min(_TAIL, limit // 3)
        text = text[:limit - tail - len(ELLIPSIS)] + ELLIPSIS + text[len(text) - tail:]
    return text


def _named(exc: BaseException) -> bool:
    kind = type(exc)
    if kind.__module__ == "builtins":
        return isinstance(exc, _NAMED_BUILTINS)
    return kind.__module__.partition(".")[0] != "pelorin_data"


def one_line(exc: BaseException, limit: int = MAX_CHARS) -> str:
    """The one-line message of ``exc`` (see the module's rule), at most ``limit`` characters."""
    if len(exc.args) == 1 and isinstance(exc.args[0], str):
        message = exc.args[0]
    else:
        message = str(exc)
    name = type(exc).__name__
    if not message.strip():
        message = name
    elif _named(exc):
        message = f"{name}: {message}"
    return one_line_text(message, limit)


class VendorError(RuntimeError):
    """A vendor left tickers unanswered after their retries: each one is named with its cause.

    ``vendor`` is the channel (``"yahoo"``, ``"tushare"``), ``tickers`` the failing
    tickers in requested order, ``causes`` each one's cause ("throttled", "timed
    out", "connection dropped", "malformed reply", or "refused: ..." for one the
    vendor refused in the same call), and ``retry_after`` the suggested wait in
    seconds before trying again (None when there is nothing to wait for).
    """

    def __init__(self, message: str, vendor: str = "", causes=None, retry_after=None):
        super().__init__(message)
        self.vendor = vendor
        self.causes = dict(causes or {})
        self.tickers = list(self.causes)
        self.retry_after = retry_after

    def __reduce__(self):
        # The message is the only positional argument (one_line reads it): the rest travels by name.
        return (type(self), (self.args[0], self.vendor, self.causes, self.retry_after))


class VendorThrottled(VendorError):
    """The vendor throttled the call (HTTP 429, a per-minute quota) and the retries ran out; wait ``retry_after``."""


class PartialHistoryWarning(UserWarning):
    """A history call asked for ``on_error="partial"`` came back without the tickers its vendor left unanswered.

    The frame's ``attrs["pelorin_failed"]`` maps each left-out ticker to its cause.
    """
