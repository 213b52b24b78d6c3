"""``python -m tarvik.sim.sweep PROGRAM.py --world W.toml --seeds SEEDS --out results.csv [options] [-- ARGS]``."""

from tarvik.sim.sweep.cli import main

raise SystemExit(main())
