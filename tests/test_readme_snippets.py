"""The README's snippets run as a reader pastes them.

Every ``python`` block runs in a fresh interpreter. In ``sh`` blocks, the commands a reader runs
against the installed package run through bash: ``pelorin-data ...`` and ``python -m/-c ...`` lines
(continuation lines joined). Left out, each for its reason: lines that start a server in the
background (``&``) or serve until stopped (``pelorin-data mcp``, a stand-in's ``python -m``; their own
tests start them), the commands of a checkout (``bash scripts/...``, ``python bench/...``, ``pip
install``, virtual environments), usage synopses and lines of a block that needs the servers such a line starts.
A snippet that reads the s3 channel's settings gets the S3 stand-in with its sample loaded, and one
that needs the QMT bridge gets a private redis-server and the bridge simulator on the
settings the README states, reached through the QMT_* environment the channel reads.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)
BIN = pathlib.Path(sys.executable).parent


def blocks(kind):
    text = (REPO / "README.md").read_text(encoding="utf-8")
    found = []
    for match in FENCE.finditer(text):
        if match.group(1) == kind:
            line = text.count("\n", 0, match.start()) + 1
            found.append(pytest.param(match.group(2), id=f"README.md:{line}"))
    return found


def commands(block):
    joined = block.replace("\\\n", " ")
    lines = [line.split(" #", 1)[0].strip() for line in joined.splitlines()]
    if any(line.endswith("&") for line in lines):
        return []  # the block's commands need the servers it starts
    keep = []
    for line in lines:
        if not line or line.startswith("#"):
            continue
        words = line.split()
        if any(w.startswith("[") or (w.isupper() and w.isalpha() and len(w) > 1) for w in words):
            continue  # a usage synopsis: capitals stand for values, brackets for optional parts
        if words[0] == "pelorin-data" and words[1:2] != ["mcp"]:
            keep.append(line)
        elif words[:2] == ["python", "-c"] or (words[:2] == ["python", "-m"] and ".standin" not in words[2]):
            keep.append(line)
    return keep


def needs_bridge(code):
    return "qmt" in code and ("run_operation" in code or "get_datasets" in code)


@pytest.fixture
def environment(request):
    env = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    code = request.node.callspec.params["code"]
    if "PELORIN_S3_BUCKET" in code:
        from pelorin_data.vendors.s3.standin import S3StandIn

        with S3StandIn() as server:
            server.load_sample()
            env.update(server.environment())
            yield env
        return
    if not needs_bridge(code):
        yield env
        return
    from pelorin_data.vendors.qmt.standin import BridgeSimulator

    private_redis = request.getfixturevalue("private_redis")
    # The README's bridge settings are the catalog defaults: db 5 and prefix pelorin:qmt, on this port.
    env.update(QMT_REDIS_HOST=private_redis.host, QMT_REDIS_PORT=str(private_redis.port))
    with BridgeSimulator(private_redis.host, private_redis.port, db=5, key_prefix="pelorin:qmt"):
        yield env


@pytest.mark.parametrize("code", blocks("python"))
def test_python_snippet_runs(code, environment, tmp_path):
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.parametrize("code", [p for p in blocks("sh") if commands(p.values[0])])
def test_shell_snippet_runs(code, environment, tmp_path):
    for command in commands(code):
        done = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=environment,
                              capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, f"{command}\n{done.stderr[-3000:]}"
