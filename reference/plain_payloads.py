"""卖家精灵场景 payload 构造。

Plain-Python twin of ``veltro.seller_sprite.api.payloads``: the same sixteen
functions, written as a careful Python programmer would from the same rules.
It is the model that the differential tests compare the native module with,
and the baseline that the benchmark measures it against, so every result,
result type, key order and error here must match the native module.

Argument *binding* messages (arity, unknown keywords) are Python's own here;
the exact-type checks and the conversions of ``default`` are written out so
that they match the native module.
"""

import ctypes
from typing import Any
from urllib.parse import urlencode

_WEB = "https://www.sellersprite.com"
_PAGE = _WEB + "/v3/"
_KEYWORD_MINER_PAGE = _WEB + "/v3/keyword-miner/"
_KEYWORD_REVERSE = _WEB + "/v3/keyword-reverse/?"
# PyTypeObject starts with an object header (larger on free-threaded builds) and a size,
# then tp_name.
_TP_NAME_OFFSET = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)


def _type_name(obj):
    # The name CPython's C code reports for a type: its tp_name, which for
    # types defined in C is dotted ("collections.OrderedDict") and for
    # classes defined in Python is the bare class name.
    name = ctypes.c_char_p.from_address(id(type(obj)) + _TP_NAME_OFFSET).value
    return name.decode("utf-8")


def _require(obj, cls, name):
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


def _int_default(default):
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


def _text(value):
    return value if type(value) is str else str(value)


def make_competitor_payload(input_data: "dict[str, Any]") -> "dict[str, Any]":
    """构造竞品查询 payload。"""
    _require(input_data, dict, "input_data")
    market = _market(input_data)
    month = input_data.get("month") or input_data.get("period") or "202604"
    payload = {}
    payload["market"] = market
    payload["monthName"] = input_data.get("monthName") or month_name(month)
    payload["asins"] = csv(input_data.get("asins"))
    payload["page"] = _int(input_data.get("page") or input_data.get("startPage"), 1)
    payload["nodeIdPaths"] = csv(input_data.get("node") or input_data.get("nodeIdPaths"))
    payload["symbolFlag"] = False
    payload["size"] = _int(input_data.get("size") or input_data.get("pageSize"), 100)
    payload["order"] = {
        "field": input_data.get("orderField") or "amz_unit",
        "desc": order_desc(input_data.get("orderDesc")),
    }
    payload["lowPrice"] = input_data.get("lowPrice") or "N"
    for key in ("keyword", "brand", "sellerName"):
        if input_data.get(key):
            payload[key] = input_data[key]
    return payload


def make_product_research_payload(input_data: "dict[str, Any]") -> "dict[str, Any]":
    """构造选竞品 payload。"""
    _require(input_data, dict, "input_data")
    month = input_data.get("month") or input_data.get("period") or "2026-03"
    payload = {}
    payload["market"] = _market(input_data, default="JP")
    payload["page"] = _int(input_data.get("page") or input_data.get("startPage"), 1)
    payload["size"] = _int(input_data.get("size") or input_data.get("pageSize"), 100)
    payload["symbolFlag"] = False
    payload["monthName"] = input_data.get("monthName") or month_name(month)
    payload["selectType"] = _text(input_data.get("selectType") or "2")
    payload["filterSub"] = (
        False if input_data.get("filterSub") is None else truthy(input_data.get("filterSub"))
    )
    payload["weightUnit"] = input_data.get("weightUnit") or "g"
    payload["order"] = {
        "field": input_data.get("orderField") or "amz_unit",
        "desc": order_desc(input_data.get("orderDesc")),
    }
    payload["productTags"] = csv(input_data.get("productTags"))
    payload["nodeIdPaths"] = csv(input_data.get("node") or input_data.get("nodeIdPaths"))
    payload["sellerTypes"] = csv(input_data.get("sellerTypes"))
    payload["eligibility"] = csv(input_data.get("eligibility"))
    payload["pkgDimensionTypeList"] = csv(input_data.get("pkgDimensionTypeList"))
    payload["sellerNationList"] = csv(input_data.get("sellerNationList"))
    payload["smallAndLight"] = input_data.get("smallAndLight") or "N"
    payload["lowPrice"] = input_data.get("lowPrice") or "N"
    for key in ("keyword", "includeBrands", "excludeBrands", "includeSellers", "excludeSellers"):
        if input_data.get(key):
            payload[key] = input_data[key]
    return payload


def make_keyword_miner_payload(input_data: "dict[str, Any]") -> "dict[str, Any]":
    """构造关键词挖掘 payload。"""
    _require(input_data, dict, "input_data")
    month = (
        input_data.get("historyDate")
        or input_data.get("month")
        or input_data.get("monthName")
        or "nearly"
    )
    payload = {}
    payload["keyword"] = input_data.get("keyword") or input_data.get("q") or "flashlight"
    payload["market"] = _int(
        input_data.get("marketId") or market_id(_market(input_data, default="JP")), 6
    )
    payload["pageNum"] = _int(
        input_data.get("pageNum") or input_data.get("page") or input_data.get("startPage"), 1
    )
    payload["pageSize"] = _int(input_data.get("pageSize") or input_data.get("size"), 100)
    payload["historyDate"] = history_date(month)
    payload["orderBy"] = _int(input_data.get("orderBy"), 5)
    payload["desc"] = order_desc(input_data.get("desc"))
    payload["filterRootWord"] = _int(
        input_data.get("filterRootWord")
        if input_data.get("filterRootWord") is not None
        else (
            1
            if truthy(input_data.get("rootWord"))
            or truthy(input_data.get("filterRootWordEnabled"))
            else 0
        ),
        0,
    )
    payload["matchType"] = _int(input_data.get("matchType"), 0)
    payload["amazonChoice"] = truthy(input_data.get("amazonChoice"))
    payload["keywordBidMatchType"] = input_data.get("keywordBidMatchType") or "exact"
    payload["includeHighFrequency"] = truthy(input_data.get("includeHighFrequency"), default=True)
    payload["groupNum"] = _int(input_data.get("groupNum"), 1)
    return payload


def make_keyword_reverse_payload(input_data: "dict[str, Any]") -> "dict[str, Any]":
    """构造关键词反查 payload。"""
    _require(input_data, dict, "input_data")
    limit = _int(
        input_data.get("limit") or input_data.get("size") or input_data.get("pageSize"), 100
    )
    page = _int(
        input_data.get("page") or input_data.get("pageNum") or input_data.get("startPage"), 1
    )
    skip = _int(input_data.get("skip"), (page - 1) * limit)
    month = (
        input_data.get("historyDate")
        or input_data.get("month")
        or input_data.get("monthName")
        or "nearly"
    )
    market = _market(
        input_data, default=station_from_market_id(input_data.get("marketId") or 6)
    )
    payload = {}
    payload["asin"] = input_data.get("asin") or input_data.get("q") or "B07YRMT36L"
    payload["market"] = market
    payload["limit"] = limit
    payload["skip"] = skip
    payload["page"] = page
    payload["month"] = history_date(month)
    payload["badges"] = csv(input_data.get("badges"))
    payload["conversionKeywordTypes"] = csv(input_data.get("conversionKeywordTypes"))
    payload["trafficKeywordTypes"] = csv(input_data.get("trafficKeywordTypes"))
    payload["order"] = _int(input_data.get("order"), 12)
    payload["desc"] = order_desc(input_data.get("desc"))
    payload["exactly"] = truthy(input_data.get("exactly"))
    payload["ac"] = truthy(input_data.get("ac") or input_data.get("amazonChoice"))
    payload["keywordBidMatchType"] = input_data.get("keywordBidMatchType") or "exact"
    payload["filterDeletedKeywords"] = truthy(input_data.get("filterDeletedKeywords"))
    payload["includeHighFrequency"] = truthy(input_data.get("includeHighFrequency"), default=True)
    payload["groupNum"] = _int(input_data.get("groupNum"), 1)
    return payload


def build_referer(payload: "dict[str, Any]", scenario: "str") -> "str":
    """按场景构造 Web referer。"""
    _require(payload, dict, "payload")
    _require(scenario, str, "scenario")
    if scenario == "keyword-miner":
        return _KEYWORD_MINER_PAGE
    if scenario == "keyword-reverse":
        query = {}
        query["q"] = payload.get("asin") or ""
        query["marketId"] = market_id(payload.get("market") or "JP")
        query["date"] = payload.get("month") or ""
        query["badges"] = ",".join(payload.get("badges") or [])
        return f"{_KEYWORD_REVERSE}{urlencode(query)}"
    path = "product-research" if scenario == "product-research" else "competitor-lookup"
    query = _flatten_query(payload)
    return f"{_PAGE}{path}?{urlencode(query)}"


def month_name(value: "Any") -> "str":
    """转换竞品类接口月份字段。"""
    text = _text(value)
    if text in ("nearly", "latest30", "last30"):
        return "bsr_sales_nearly"
    if text.startswith("bsr_sales_"):
        return text
    return "bsr_sales_monthly_" + text.replace("-", "")


def history_date(value: "Any") -> "str":
    """转换关键词类接口月份字段。"""
    text = _text(value) if value else ""
    if not text or text in ("nearly", "latest30", "last30", "bsr_sales_nearly"):
        return ""
    if text.startswith("bsr_sales_monthly_"):
        return text.replace("bsr_sales_monthly_", "")
    return text.replace("-", "")


_MARKETS = {
    "US": 1, "UK": 3, "DE": 4, "FR": 5, "JP": 6,
    "CA": 7, "IT": 8, "ES": 9, "IN": 10, "MX": 11,
}  # fmt: skip
_STATIONS = {number: code for code, number in _MARKETS.items()}


def market_id(value: "Any") -> "int | Any":
    """站点代码转卖家精灵 market id。"""
    text = _text(value) if value else ""
    return _MARKETS.get(text.upper(), value)


def station_from_market_id(value: "Any") -> "str":
    """卖家精灵 market id 转站点代码。"""
    number = _int(value, 6)
    text = _text(value)
    result = _STATIONS.get(number, text)
    if type(result) is not str:
        raise TypeError(f"Expected str, got {_type_name(result)}")
    return result


def csv(value: "Any") -> "list[str]":
    """逗号分隔参数转列表。"""
    if not value:
        return []
    out = []
    if isinstance(value, list):
        for item in value:
            text = _text(item).strip()
            if text:
                out.append(text)
        return out
    for piece in _text(value).split(","):
        piece = piece.strip()
        if piece:
            out.append(piece)
    return out


def order_desc(value: "Any") -> "bool":
    """解析排序方向。"""
    if value is None:
        return True
    if value is True or value is False:
        return value
    return False if _text(value).lower() == "false" else True


def truthy(value: "Any", *, default: "bool" = False) -> "bool":
    """解析布尔参数。"""
    default = True if default else False
    if value is None:
        return default
    if value is True or value is False:
        return value
    return _text(value).lower() in ("1", "true", "yes", "y")


def _market(input_data: "dict[str, Any]", *, default: "str" = "DE") -> "str":
    _require(input_data, dict, "input_data")
    _require(default, str, "default")
    choice = input_data.get("market") or input_data.get("site") or default
    return _text(choice).upper()


def _int(value: "Any", default: "int") -> "int":
    default = _int_default(default)
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


def _unpack_pair(item):
    # Unpacks one element of a mapping's items() with the native module's messages.
    if type(item) is tuple:
        values = item
    else:
        values = []
        for element in item:
            values.append(element)
            if len(values) > 2:
                break
    if len(values) > 2:
        raise ValueError("too many values to unpack (expected 2)")
    if len(values) < 2:
        n = len(values)
        raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack")
    return values[0], values[1]


def _flatten_query(payload: "dict[str, Any]") -> "dict[str, str]":
    _require(payload, dict, "payload")
    result = {}
    for key, value in payload.items():
        if isinstance(value, list):
            result[key] = json_like_list(value)
        elif isinstance(value, dict):
            items = value.items() if type(value) is dict else map(_unpack_pair, value.items())
            for child_key, child_value in items:
                result[f"{key}[{child_key}]"] = _text(child_value)
        elif value is None:
            continue
        else:
            result[key] = _text(value)
    return result


def json_like_list(values: "list[Any]") -> "str":
    """生成与 Web query 接近的数组字符串。"""
    _require(values, list, "values")
    return "[" + ",".join(f'"{value}"' for value in values) + "]"
