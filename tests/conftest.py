import pathlib
import sys

# The plain-Python twin lives at the repository root, outside the installed package.
ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
