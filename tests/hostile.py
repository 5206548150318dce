"""Hostile and unusual objects shared by the tests: every class of caller object, once.

Each class misbehaves in one way a caller's object can: raising from a
conversion, returning the wrong type, answering a method differently from
its built-in base, or changing the caller's data while the module is in the
middle of reading it.
"""

import enum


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


# ---------------------------------------------------------------------------
# Stateless objects of every kind (the property-based strategies draw from these)


class MyInt(int):
    """An int subclass with the inherited behaviour."""


class LoudInt(int):
    """An int subclass whose text differs from int's."""

    def __str__(self):
        return f"loud{int(self)}"


class MyFloat(float):
    pass


class MyList(list):
    pass


class IterList(list):
    """A list subclass that iterates its items in reverse."""

    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class MyDict(dict):
    pass


class ItemsDict(dict):
    """A dict subclass whose items() yields what it was given, not its contents."""

    def __init__(self, items):
        super().__init__(hidden="never read")
        self._items = items

    def items(self):
        return iter(self._items)

    def __repr__(self):
        return f"ItemsDict({self._items!r})"


class CaseStr(str):
    """A str subclass whose case and search methods answer differently from str's."""

    def lower(self):
        return CaseStr("TRUE" if str.__len__(self) % 2 else "false")

    def upper(self):
        return CaseStr(str.lower(self))

    def strip(self, chars=None):
        return CaseStr(str.strip(self, chars) + "!")

    def split(self, sep=None, maxsplit=-1):
        return [CaseStr(p) for p in reversed(str.split(self, sep, maxsplit))]

    def startswith(self, prefix, *args):
        return not str.startswith(self, prefix, *args)

    def replace(self, old, new, count=-1):
        return CaseStr(str.replace(self, old, "<" + new + ">", count))

    def __eq__(self, other):
        return str.__eq__(str.lower(self), str.lower(other)) if isinstance(other, str) else False

    __hash__ = str.__hash__

    def __bool__(self):
        return str.__len__(self) != 1


class AddStr(str):
    """A str subclass taking part in `+` from both sides."""

    def __add__(self, other):
        return AddStr(str.__add__(self, other) + "+")

    def __radd__(self, other):
        return AddStr(str.__add__(other, self) + "r")


class StrGivesCaseStr:
    """str() of it is a CaseStr."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return CaseStr(self.text)


class StrGivesAddStr:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return AddStr(self.text)


class Plain:
    """An object with nothing but object's defaults: its text carries its address."""


class Texted:
    """An object with its own text, and a different format() text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __format__(self, spec):
        return "f:" + self.text


class TruncOnly:
    """Converts to int only through __trunc__."""

    def __init__(self, n):
        self.n = n

    def __trunc__(self):
        return self.n


class IndexNotInt:
    def __index__(self):
        return "7"


class IntGivesFloat:
    def __int__(self):
        return 2.5


class IntGivesIntSub:
    def __int__(self):
        return MyInt(9)


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")


class BoolGivesInt:
    def __bool__(self):
        return 1


class LenNegative:
    def __len__(self):
        return -1


class LenGivesStr:
    def __len__(self):
        return "3"


class LenZero:
    def __len__(self):
        return 0

    def __str__(self):
        return "empty-by-len"


class RaisingHashKey:
    """A dictionary key that formats by raising."""

    def __format__(self, spec):
        raise Boom("key __format__")

    def __str__(self):
        raise Boom("key __str__")

    def __hash__(self):
        return 11


class RaisingValueError:
    """int() of it raises ValueError, which _int absorbs; str() works."""

    def __int__(self):
        raise ValueError("no int here")

    def __str__(self):
        return "value-error"


class RaisingOverflow:
    def __index__(self):
        raise OverflowError("too big")


# ---------------------------------------------------------------------------
# Texts, numbers and lists whose methods answer differently


class IntSub(int):
    pass


class ListSub(list):
    pass


class ListIterOverride(list):
    """A list whose own iteration disagrees with its stored items."""

    def __iter__(self):
        return iter([" over ", "ride"])


class ListLooksEmpty(list):
    def __len__(self):
        return 0


class ReturnsText:
    """str() of it is the given object, typically an instance of a str subclass."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class IndexAndText:
    """Converts to an int through __index__ and has an independent str() form."""

    def __init__(self, number, text):
        self.number, self.text = number, text

    def __index__(self):
        return self.number

    def __str__(self):
        return self.text


class OtherStrSub(StrSub):
    pass


class LowerSaysYes(str):
    def lower(self):
        return "yes"


class UpperSaysUS(str):
    def upper(self):
        return "US"


class SplitOverride(str):
    def split(self, *args):
        return ("  p ", "q  ")


class StartsWithEverything(str):
    def startswith(self, *args):
        return True


class Chameleon(str):
    """Equal to everything; its concatenation from the left is overridden too."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True

    def __radd__(self, other):
        return "radd"


class ReplaceGivesInt(str):
    def replace(self, *args):
        return 5


class UpperGivesInt(str):
    def upper(self):
        return 5


class LowerGivesInt(str):
    def lower(self):
        return 1


class EqLogger:
    """Records each equality test; equal only to `match`."""

    def __init__(self, log, match=None):
        self.log, self.match = log, match

    def __eq__(self, other):
        self.log.append(("eq", other))
        return other == self.match

    __hash__ = None


class LowerGives(str):
    """lower() returns the class attribute `result` (subclasses set it)."""

    def lower(self):
        return type(self).result


class TypeErrorSub(TypeError):
    pass


class NamedMutator(Mutator):
    # A fixed repr keeps str() of the enclosing list free of addresses.
    def __repr__(self):
        return "NamedMutator"


class EqReturnsRaisingBool:
    def __eq__(self, other):
        return RaisingBool()

    __hash__ = None


class DictSub(dict):
    pass


class FixedCaseStr(str):
    """A str subclass whose case methods give fixed answers ("true", "us")."""

    def lower(self):
        return FixedCaseStr("true")

    def upper(self):
        return FixedCaseStr("us")

    def strip(self, chars=None):
        return FixedCaseStr(str.strip(self, chars))


# ---------------------------------------------------------------------------
# Keys and values of payloads to flatten and encode


class OwnStr(str):
    def __str__(self):
        return "own str"


class OwnInt(int):
    def __str__(self):
        return "own int"


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    ONE = 1


class Formatted:
    """Different texts from str() and format(), to tell which one was used."""

    def __str__(self):
        return "S"

    def __format__(self, spec):
        return "F"

    def __hash__(self):
        return 7


# ---------------------------------------------------------------------------
# Arguments of the binding tests


class IntWithOwnInt(int):
    """An int subclass whose int() differs from its value: shows that int() was applied."""

    def __int__(self):
        return 9


class AddOnly:
    """Takes part in arithmetic but offers no conversion to int or float."""

    def __add__(self, other):
        return self


class StrSubText:
    """int() gives an id no station has, and str() gives a str subclass instance."""

    def __int__(self):
        return 99

    def __str__(self):
        return StrSub("99")


# ---------------------------------------------------------------------------
# Probes of how a builder reads input_data


class ReadProbe:
    """Dict key standing in for a name: it hashes and compares equal to it.

    A lookup of the name meets exactly this entry and compares once, so its
    __eq__ sees every read of the name (get or indexing) in the order made.
    """

    def __init__(self, name, log, action=None):
        self.name, self.log, self.action = name, log, action

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if type(other) is not str or other != self.name:
            return False
        self.log.append(self.name)
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return True


class ReadLog(dict):
    """Options that log every key the plain-Python twin reads."""

    def __init__(self, values, log):
        super().__init__(values)
        self.log = log

    def get(self, key, default=None):
        self.log.append(key)
        return super().get(key, default)

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)


class Token:
    """A truthy object with no conversions of its own."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Token({self.name!r})"


class RaisesGiven:
    """Raises one prepared exception object from its truth test."""

    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


class FailingText:
    def __str__(self) -> str:
        raise ValueError("no text")


class Colliding:
    """A namespace key whose hash equals a name's, so that every lookup of that name that
    reaches it compares with it; its first comparison after `arm()` runs `action`."""

    def __init__(self, name, action):
        self.hash, self.action, self.armed = hash(name), action, False

    def arm(self):
        self.armed = True

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False


class CallsBack:
    """An options key whose hash equals `name`'s, so that every read of `name` from
    `self.options` compares with it, and each comparison calls `function(self.options)`:
    a way back into a builder that runs no conversion of the caller's values."""

    def __init__(self, name, function):
        self.hash, self.function = hash(name), function
        self.options = {self: None}

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.function(self.options)
        return False


def plant_before(namespace, name, key):
    """Puts `key` into `namespace` where lookups of `name` compare with it first."""
    value = namespace.pop(name)
    namespace[key] = None  # takes the slot `name` left
    namespace[name] = value


# ---------------------------------------------------------------------------
# Texts and bytes whose own methods tell whether they were read as their type says


class BytesSub(bytes):
    """A bytes subclass whose iteration and decoding read it backwards: quoting that copies
    the stored bytes instead of asking the object writes them the other way round."""

    def __iter__(self):
        return iter(bytes(self)[::-1])

    def decode(self, encoding="utf-8", errors="strict"):
        return bytes(self)[::-1].decode(encoding, errors)


class AngleStr(str):
    """A str subclass whose str() is its text in angle brackets."""

    def __str__(self):
        return "<" + str.__str__(self) + ">"
