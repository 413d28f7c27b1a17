"""python -m ringspot_tools: the same as the ringspot command."""

import sys

from ringspot_tools.cli import main

sys.exit(main())
