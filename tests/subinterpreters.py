"""Running code in a second interpreter, for the tests' child processes.

The interpreter's private module for this was `_xxsubinterpreters` up to 3.12 and is
`_interpreters` from 3.13, which also reports a failure by returning it instead of raising.
PRELUDE is source text that child scripts start with; it defines:

- ``create_interpreter()`` and ``destroy_interpreter(interp)``;
- ``run_in(interp, code)``: runs ``code`` there and returns None, or ``"Type: message"`` of
  the exception it raised.
"""

PRELUDE = r'''
import re as _re
try:
    import _interpreters as _subinterpreters
except ImportError:
    import _xxsubinterpreters as _subinterpreters

create_interpreter = _subinterpreters.create
destroy_interpreter = _subinterpreters.destroy

def run_in(interp, code):
    try:
        failure = _subinterpreters.run_string(interp, code)
    except getattr(_subinterpreters, "RunFailedError", ()) as exc:
        # "<class 'ImportError'>: message"
        kind, message = _re.fullmatch(r"<class '([^']*)'>: (.*)", str(exc), _re.S).groups()
        return f"{kind}: {message}"
    return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
'''
