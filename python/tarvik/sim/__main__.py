"""``python -m tarvik.sim PROGRAM.py --world WORLD.toml [options] [-- program args]``."""

from tarvik.sim.runner import main

raise SystemExit(main())
