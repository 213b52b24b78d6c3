"""Tests that start a cluster (make test-cluster); they share the sweep's
helpers with tests/python."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
