"""The main job: the demo finds the spot in its synthetic frame."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_the_demo_finds_the_true_centre():
    run = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = dict(line.split(":", 1) for line in run.stdout.splitlines())
    assert lines["found"].strip() == lines["true centre"].strip()
    assert lines["found"].strip() != lines["guess"].strip()
