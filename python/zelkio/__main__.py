"""`python -m zelkio`: the zelkio command line (see zelkio.cli)."""

import sys

from .cli import main

sys.exit(main())
