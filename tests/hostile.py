"""Hostile and unusual objects shared by the tests.

Each class misbehaves in one way a caller's object can: raising from a
conversion, returning the wrong type, or changing the caller's data while
the module is in the middle of reading it.
"""


class Boom(Exception):
    """The exception every hostile object raises, so tests can tell it apart."""


class RaisingStr:
    def __str__(self):
        raise Boom("__str__")

    def __format__(self, spec):
        raise Boom("__format__")


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__")


class RaisingLen:
    def __len__(self):
        raise Boom("__len__")


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")


class RaisingInt:
    def __int__(self):
        raise Boom("__int__")


class WrongStr:
    """__str__ returns something that is not text."""

    def __str__(self):
        return 42


class WrongFormat:
    def __format__(self, spec):
        return 42


class StrSub(str):
    """A str subclass; str() of it is a plain str."""


class ReturnsStrSub:
    """str() of it is an instance of a str subclass."""

    def __init__(self, text="JP"):
        self.text = text

    def __str__(self):
        return StrSub(self.text)


class Falsy:
    def __bool__(self):
        return False

    def __str__(self):
        return "falsy"


class Recorder:
    """Truthy or falsy value that records, in a shared log, each truth test and str()."""

    def __init__(self, name, log, truth=True, text=None):
        self.name, self.log, self.truth = name, log, truth
        self.text = name if text is None else text

    def __bool__(self):
        self.log.append(("bool", self.name))
        return self.truth

    def __str__(self):
        self.log.append(("str", self.name))
        return self.text

    def __repr__(self):
        return f"Recorder({self.name!r})"


class Mutator:
    """On its first truth test or str(), runs `action` (which may change the caller's data)."""

    def __init__(self, action, truth=True, text="mutated"):
        self.action, self.truth, self.text = action, truth, text
        self.fired = False

    def _fire(self):
        if not self.fired:
            self.fired = True
            self.action()

    def __bool__(self):
        self._fire()
        return self.truth

    def __str__(self):
        self._fire()
        return self.text

    def __format__(self, spec):
        self._fire()
        return self.text


class IntLike:
    """Supports only __index__."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class IntOnly:
    """Supports only __int__."""

    def __init__(self, n):
        self.n = n

    def __int__(self):
        return self.n


class FloatOnly:
    """Supports only __float__, which int() does not use."""

    def __float__(self):
        return 2.5


class Unhashable:
    __hash__ = None

    def __str__(self):
        return "unhashable"
