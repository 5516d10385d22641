"""python -m timbre ARGS: the bundled timbre tool, as the `timbre` command runs it."""
import sys

from ._tool import main

sys.exit(main())
