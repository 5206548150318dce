# cython: language_level=3
"""The plain-Python twin's rules as a Cython user writes them: typed locals and arguments,
constants hoisted to module level, C-level helpers (cdef) and C-callable public ones (cpdef).

Built by bench/peers/build.py for the benchmark only; its results must equal the twin's on
the benchmark's inputs (bench_payloads.py checks this before timing).
"""

from cpython.object cimport PyTypeObject
from urllib.parse import urlencode

cdef str _WEB = "https://www.sellersprite.com"
cdef str _PAGE = _WEB + "/v3/"
cdef str _KEYWORD_MINER_PAGE = _WEB + "/v3/keyword-miner/"
cdef str _KEYWORD_REVERSE = _WEB + "/v3/keyword-reverse/?"

cdef dict _MARKETS = {
    "US": 1, "UK": 3, "DE": 4, "FR": 5, "JP": 6,
    "CA": 7, "IT": 8, "ES": 9, "IN": 10, "MX": 11,
}
cdef dict _STATIONS = {
    1: "US", 3: "UK", 4: "DE", 5: "FR", 6: "JP",
    7: "CA", 8: "IT", 9: "ES", 10: "IN", 11: "MX",
}


cdef str _type_name(object obj):
    # The name CPython's own errors give a type: its tp_name.
    cdef type cls = type(obj)
    return (<PyTypeObject*>cls).tp_name.decode("utf-8")


cdef int _require(object obj, type cls, str name) except -1:
    if type(obj) is not cls:
        err = TypeError(
            f"Argument '{name}' has incorrect type "
            f"(expected {cls.__name__}, got {_type_name(obj)})"
        )
        if isinstance(obj, cls):
            err.add_note(
                "Subclasses of built-in types are rejected here: "
                f"pass an exact '{cls.__name__}', for example {cls.__name__}(value)."
            )
        raise err
    return 0


cdef object _int_default(object default):
    if type(default) is int:
        return default
    cls = type(default)
    if isinstance(default, complex) or any(
        hasattr(cls, name) for name in ("__index__", "__int__", "__float__")
    ):
        return int(default)
    raise TypeError(
        f"Argument 'default' has incorrect type (expected int, got {_type_name(default)})"
    )


cdef inline str _text(object value):
    return value if type(value) is str else str(value)


cdef str _market_of(dict input_data, str default):
    choice = input_data.get("market") or input_data.get("site") or default
    return _text(choice).upper()


cdef bint _truthy(object value, bint default):
    if value is None:
        return default
    if value is True or value is False:
        return value
    return _text(value).lower() in ("1", "true", "yes", "y")


def make_competitor_payload(input_data):
    _require(input_data, dict, "input_data")
    cdef dict data = input_data
    market = _market_of(data, "DE")
    month = data.get("month") or data.get("period") or "202604"
    cdef dict payload = {}
    payload["market"] = market
    payload["monthName"] = data.get("monthName") or month_name(month)
    payload["asins"] = csv(data.get("asins"))
    payload["page"] = _int(data.get("page") or data.get("startPage"), 1)
    payload["nodeIdPaths"] = csv(data.get("node") or data.get("nodeIdPaths"))
    payload["symbolFlag"] = False
    payload["size"] = _int(data.get("size") or data.get("pageSize"), 100)
    payload["order"] = {
        "field": data.get("orderField") or "amz_unit",
        "desc": order_desc(data.get("orderDesc")),
    }
    payload["lowPrice"] = data.get("lowPrice") or "N"
    for key in ("keyword", "brand", "sellerName"):
        if data.get(key):
            payload[key] = data[key]
    return payload


def make_product_research_payload(input_data):
    _require(input_data, dict, "input_data")
    cdef dict data = input_data
    month = data.get("month") or data.get("period") or "2026-03"
    cdef dict payload = {}
    payload["market"] = _market_of(data, "JP")
    payload["page"] = _int(data.get("page") or data.get("startPage"), 1)
    payload["size"] = _int(data.get("size") or data.get("pageSize"), 100)
    payload["symbolFlag"] = False
    payload["monthName"] = data.get("monthName") or month_name(month)
    payload["selectType"] = _text(data.get("selectType") or "2")
    payload["filterSub"] = (
        False if data.get("filterSub") is None else _truthy(data.get("filterSub"), False)
    )
    payload["weightUnit"] = data.get("weightUnit") or "g"
    payload["order"] = {
        "field": data.get("orderField") or "amz_unit",
        "desc": order_desc(data.get("orderDesc")),
    }
    payload["productTags"] = csv(data.get("productTags"))
    payload["nodeIdPaths"] = csv(data.get("node") or data.get("nodeIdPaths"))
    payload["sellerTypes"] = csv(data.get("sellerTypes"))
    payload["eligibility"] = csv(data.get("eligibility"))
    payload["pkgDimensionTypeList"] = csv(data.get("pkgDimensionTypeList"))
    payload["sellerNationList"] = csv(data.get("sellerNationList"))
    payload["smallAndLight"] = data.get("smallAndLight") or "N"
    payload["lowPrice"] = data.get("lowPrice") or "N"
    for key in ("keyword", "includeBrands", "excludeBrands", "includeSellers", "excludeSellers"):
        if data.get(key):
            payload[key] = data[key]
    return payload


def make_keyword_miner_payload(input_data):
    _require(input_data, dict, "input_data")
    cdef dict data = input_data
    month = data.get("historyDate") or data.get("month") or data.get("monthName") or "nearly"
    cdef dict payload = {}
    payload["keyword"] = data.get("keyword") or data.get("q") or "flashlight"
    payload["market"] = _int(data.get("marketId") or market_id(_market_of(data, "JP")), 6)
    payload["pageNum"] = _int(
        data.get("pageNum") or data.get("page") or data.get("startPage"), 1
    )
    payload["pageSize"] = _int(data.get("pageSize") or data.get("size"), 100)
    payload["historyDate"] = history_date(month)
    payload["orderBy"] = _int(data.get("orderBy"), 5)
    payload["desc"] = order_desc(data.get("desc"))
    payload["filterRootWord"] = _int(
        data.get("filterRootWord")
        if data.get("filterRootWord") is not None
        else (
            1
            if _truthy(data.get("rootWord"), False)
            or _truthy(data.get("filterRootWordEnabled"), False)
            else 0
        ),
        0,
    )
    payload["matchType"] = _int(data.get("matchType"), 0)
    payload["amazonChoice"] = _truthy(data.get("amazonChoice"), False)
    payload["keywordBidMatchType"] = data.get("keywordBidMatchType") or "exact"
    payload["includeHighFrequency"] = _truthy(data.get("includeHighFrequency"), True)
    payload["groupNum"] = _int(data.get("groupNum"), 1)
    return payload


def make_keyword_reverse_payload(input_data):
    _require(input_data, dict, "input_data")
    cdef dict data = input_data
    limit = _int(data.get("limit") or data.get("size") or data.get("pageSize"), 100)
    page = _int(data.get("page") or data.get("pageNum") or data.get("startPage"), 1)
    skip = _int(data.get("skip"), (page - 1) * limit)
    month = data.get("historyDate") or data.get("month") or data.get("monthName") or "nearly"
    market = _market(data, default=station_from_market_id(data.get("marketId") or 6))
    cdef dict payload = {}
    payload["asin"] = data.get("asin") or data.get("q") or "B07YRMT36L"
    payload["market"] = market
    payload["limit"] = limit
    payload["skip"] = skip
    payload["page"] = page
    payload["month"] = history_date(month)
    payload["badges"] = csv(data.get("badges"))
    payload["conversionKeywordTypes"] = csv(data.get("conversionKeywordTypes"))
    payload["trafficKeywordTypes"] = csv(data.get("trafficKeywordTypes"))
    payload["order"] = _int(data.get("order"), 12)
    payload["desc"] = order_desc(data.get("desc"))
    payload["exactly"] = _truthy(data.get("exactly"), False)
    payload["ac"] = _truthy(data.get("ac") or data.get("amazonChoice"), False)
    payload["keywordBidMatchType"] = data.get("keywordBidMatchType") or "exact"
    payload["filterDeletedKeywords"] = _truthy(data.get("filterDeletedKeywords"), False)
    payload["includeHighFrequency"] = _truthy(data.get("includeHighFrequency"), True)
    payload["groupNum"] = _int(data.get("groupNum"), 1)
    return payload


def build_referer(payload, scenario):
    _require(payload, dict, "payload")
    _require(scenario, str, "scenario")
    cdef dict data = payload
    cdef dict query
    if scenario == "keyword-miner":
        return _KEYWORD_MINER_PAGE
    if scenario == "keyword-reverse":
        query = {}
        query["q"] = data.get("asin") or ""
        query["marketId"] = market_id(data.get("market") or "JP")
        query["date"] = data.get("month") or ""
        query["badges"] = ",".join(data.get("badges") or [])
        return f"{_KEYWORD_REVERSE}{urlencode(query)}"
    path = "product-research" if scenario == "product-research" else "competitor-lookup"
    query = _flatten_query(data)
    return f"{_PAGE}{path}?{urlencode(query)}"


cpdef str month_name(object value):
    cdef str text = _text(value)
    if text in ("nearly", "latest30", "last30"):
        return "bsr_sales_nearly"
    if text.startswith("bsr_sales_"):
        return text
    return "bsr_sales_monthly_" + text.replace("-", "")


cpdef str history_date(object value):
    cdef str text = _text(value) if value else ""
    if not text or text in ("nearly", "latest30", "last30", "bsr_sales_nearly"):
        return ""
    if text.startswith("bsr_sales_monthly_"):
        return text.replace("bsr_sales_monthly_", "")
    return text.replace("-", "")


cpdef object market_id(object value):
    cdef str text = _text(value) if value else ""
    return _MARKETS.get(text.upper(), value)


cpdef str station_from_market_id(object value):
    number = _int(value, 6)
    text = _text(value)
    result = _STATIONS.get(number, text)
    if type(result) is not str:
        raise TypeError(f"Expected str, got {_type_name(result)}")
    return result


cpdef list csv(object value):
    if not value:
        return []
    cdef list out = []
    cdef str text
    if isinstance(value, list):
        for item in value:
            text = _text(item).strip()
            if text:
                out.append(text)
        return out
    for piece in _text(value).split(","):
        text = piece.strip()
        if text:
            out.append(text)
    return out


cpdef bint order_desc(object value):
    if value is None:
        return True
    if value is True or value is False:
        return value
    return False if _text(value).lower() == "false" else True


def truthy(value, *, default=False):
    return _truthy(value, True if default else False)


def _market(input_data, *, default="DE"):
    _require(input_data, dict, "input_data")
    _require(default, str, "default")
    return _market_of(input_data, default)


cpdef object _int(object value, object default):
    default = _int_default(default)
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


cdef tuple _unpack_pair(object item):
    cdef list values
    if type(item) is tuple:
        values = list(item)
    else:
        values = []
        for element in item:
            values.append(element)
            if len(values) > 2:
                break
    cdef Py_ssize_t n = len(values)
    if n > 2:
        raise ValueError("too many values to unpack (expected 2)")
    if n < 2:
        raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack")
    return values[0], values[1]


cpdef dict _flatten_query(object payload):
    _require(payload, dict, "payload")
    cdef dict result = {}
    for key, value in (<dict>payload).items():
        if isinstance(value, list):
            result[key] = json_like_list(value)
        elif isinstance(value, dict):
            if type(value) is dict:
                for child_key, child_value in (<dict>value).items():
                    result[f"{key}[{child_key}]"] = _text(child_value)
            else:
                for item in value.items():
                    child_key, child_value = _unpack_pair(item)
                    result[f"{key}[{child_key}]"] = _text(child_value)
        elif value is None:
            continue
        else:
            result[key] = _text(value)
    return result


cpdef str json_like_list(object values):
    _require(values, list, "values")
    return "[" + ",".join([f'"{value}"' for value in <list>values]) + "]"
