"""Takes every path through the call boundary MEMCHECK_REPS times, for valgrind's memcheck:

    MEMCHECK_REPS=100 python tests/children/memcheck_calls.py

Run with 1 and with 100: what the interpreter itself keeps barely changes between the runs, so
growth in errors or in memory definitely lost comes from the calls. The count comes from
the environment, not the command line, so that both runs have the same arguments.
"""

import os

from test_memory import call_every_path

if __name__ == "__main__":
    call_every_path(int(os.environ["MEMCHECK_REPS"]))
