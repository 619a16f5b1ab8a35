"""A compiled call still running on a daemon thread when the interpreter exits does not crash the process.

The thread waits inside Python code the compiled function calls (with the GIL
released) while the main thread finishes; finalization then runs while that
call is still open, and the process must end with the main thread's status.
"""

import subprocess
import sys
import textwrap

import pytest

SCRIPT = """
import gc, threading, time

class SlowExit:
    # Finalized by the interpreter's last collection, while it shuts down, and lets the daemon thread wake
    # inside its call meanwhile (sleep is bound here: the module's globals are cleared by then).
    def __del__(self, sleep=time.sleep):
        sleep(0.6)

def wait(*args, **kwargs):
    waiting.set()
    time.sleep(0.3)
    return None

{setup}
waiting = threading.Event()
thread = threading.Thread(target=lambda: {call}, daemon=True)
thread.start()
waiting.wait(10)
gc.disable()  # the cycle waits for the collection at shutdown
cycle = SlowExit()
cycle.me = cycle
del cycle
print("main thread done", flush=True)
"""

CASES = {
    "dispatcher calling a channel": (
        "import pelorin_data.api\n"
        "from pelorin_data import capabilities\n"
        "class Api:\n"
        "    get_data = staticmethod(lambda tickers, flds: wait())\n"
        "pelorin_data.api.load_api = lambda source: Api()",
        'capabilities.run_operation("yahoo", "get_data", {"tickers": ["A"], "flds": ["PX_LAST"]})',
    ),
    "a function called through the module namespace": (
        "from pelorin_data import _clockwork\n"
        "_clockwork.infer_exchange_tz = wait",
        '_clockwork.resolve_ticker_exchange_tz("AAPL", [])',
    ),
    # The wait is in a conversion the C API makes (float(timeout)), not in a call the compiled code makes into
    # Python: the thread's end unwinds into the entry point itself. Nothing is sent before it: no server is needed.
    "a compiled method converting its argument": (
        "from pelorin_data.from_qmt.queue_wire import QmtQueueWire\n"
        "class SlowTimeout:\n"
        "    def __float__(self):\n"
        "        wait()\n"
        "        return 1.0\n"
        "wire = QmtQueueWire('127.0.0.1', 1)",
        "wire.call('ping', timeout=SlowTimeout())",
    ),
}


def run_until_exit(setup, call):
    script = textwrap.dedent(SCRIPT).format(setup=setup, call=call)
    for _ in range(3):  # the thread wakes during finalization every time; three runs make a lucky pass unlikely
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "main thread done\n", "")


@pytest.mark.parametrize("case", list(CASES))
def test_a_call_open_on_a_daemon_thread_at_exit_ends_quietly(case):
    run_until_exit(*CASES[case])


def test_a_bridge_call_waiting_for_its_reply_at_exit_ends_quietly(redis_server):
    # No agent answers: the call waits in redis-py's blocking pop, with the GIL released, as the interpreter exits.
    setup = (
        "from pelorin_data.from_qmt.queue_wire import QmtQueueWire\n"
        f"wire = QmtQueueWire({redis_server.host!r}, {redis_server.port}, key_prefix='exit-test:', timeout=30.0)\n"
        "def ask():\n"
        "    waiting.set()\n"
        "    wire.call('ping')"
    )
    run_until_exit(setup, "ask()")
