"""The installed distribution: its version on the command line, its dependency floors, its shipped files."""

import importlib.metadata
import pathlib
import re
import subprocess
import sys

from packaging.requirements import Requirement

REPO = pathlib.Path(__file__).resolve().parents[1]
DIST = "pelorin-data"


def lowest_pins():
    pins = {}
    for line in (REPO / "tests" / "constraints-lowest.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version = line.split("==")
            pins[name] = version
    return pins


def test_version_option_names_the_installed_version():
    source = re.search(r'^version = "([^"]+)"', (REPO / "pyproject.toml").read_text(), re.M).group(1)
    assert importlib.metadata.version(DIST) == source
    script = pathlib.Path(sys.executable).with_name("pelorin-data")
    for command in ([str(script)], [sys.executable, "-m", "pelorin_data"]):
        done = subprocess.run([*command, "--version"], capture_output=True, text=True)
        assert (done.returncode, done.stdout) == (0, f"pelorin-data {source}\n"), done.stderr


def test_dependency_floors_are_the_lowest_tested_pins():
    floors = {}
    for text in importlib.metadata.requires(DIST):
        req = Requirement(text)
        if req.marker is None:
            (floor,) = req.specifier
            assert floor.operator == ">=", text
            floors[req.name] = floor.version
    assert floors == lowest_pins()


def test_license_file_is_shipped():
    files = [f for f in importlib.metadata.files(DIST) if f.name == "LICENSE"]
    assert len(files) == 1
    assert "MIT License" in files[0].read_text()


def test_localcsv_example_runs_as_a_module(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "pelorin_data.samples.localcsv_example"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "'index_semantics': 'calendar_date'" in done.stdout
    assert "'output_tz': 'UTC'" in done.stdout


def test_index_page_description_stands_on_its_own():
    description = importlib.metadata.metadata(DIST).get_payload()
    assert description.strip() == (REPO / "docs" / "index-page.md").read_text(encoding="utf-8").strip()
    links = re.findall(r"\]\(([^)]+)\)", description)
    assert links and all(link.startswith("https://") for link in links)
    assert "scripts/" not in description and "checkout" not in description
    (snippet,) = re.findall(r"```python\n(.*?)```", description, re.S)
    done = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "calendar_date" in done.stdout, done.stderr
