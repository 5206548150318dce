"""卖家精灵场景 payload 构造。"""

# Generated from the built module by scripts/gen_stub.py; do not edit by hand.

from typing import TypeVar
from typing import Any as Any
from urllib.parse import urlencode as urlencode

from .scenarios import PayloadBuilder, Scenario

__all__ = [
    "make_competitor_payload",
    "make_product_research_payload",
    "make_keyword_miner_payload",
    "make_keyword_reverse_payload",
    "build_referer",
    "month_name",
    "history_date",
    "market_id",
    "station_from_market_id",
    "csv",
    "order_desc",
    "truthy",
    "json_like_list",
]

_T = TypeVar("_T")


make_competitor_payload: PayloadBuilder
"""构造竞品查询 payload。"""

make_product_research_payload: PayloadBuilder
"""构造选竞品 payload。"""

make_keyword_miner_payload: PayloadBuilder
"""构造关键词挖掘 payload。"""

make_keyword_reverse_payload: PayloadBuilder
"""构造关键词反查 payload。"""

def build_referer(payload: dict[str, Any], scenario: Scenario) -> str:
    """按场景构造 Web referer。"""

def month_name(value: Any) -> str:
    """转换竞品类接口月份字段。"""

def history_date(value: Any) -> str:
    """转换关键词类接口月份字段。"""

def market_id(value: _T) -> int | _T:
    """站点代码转卖家精灵 market id。"""

def station_from_market_id(value: Any) -> str:
    """卖家精灵 market id 转站点代码。"""

def csv(value: Any) -> list[str]:
    """逗号分隔参数转列表。"""

def order_desc(value: Any) -> bool:
    """解析排序方向。"""

def truthy(value: Any, *, default: bool = False) -> bool:
    """解析布尔参数。"""

def _market(input_data: dict[str, Any], *, default: str = 'DE') -> str: ...

def _int(value: Any, default: int) -> int: ...

def _flatten_query(payload: dict[str, Any]) -> dict[str, str]: ...

def json_like_list(values: list[Any]) -> str:
    """生成与 Web query 接近的数组字符串。"""
