// The module's functions, one entry each, in the order they are bound.
#include "bodies.hpp"
#include "function.hpp"

namespace veltro {

namespace {

// One text for the two dict parameters and the builders' return type. _flatten_query returns
// dict[str, str] and spells that out in its own record.
constexpr const char* kDictAny = "dict[str, Any]";

constexpr Param input_data{"input_data", kDictAny, Check::exact_dict};
constexpr Param value{"value", "Any", Check::any};
constexpr Param no_param{nullptr, nullptr, Check::any};

// A function of one `input_data` dictionary returning a payload.
constexpr FunctionSpec builder(const char* name, Body body, const char* doc) {
  return {name, body, doc, {input_data, no_param}, 1, 1, KwDefault::none, kDictAny};
}

// A function of one `value` of any type.
constexpr FunctionSpec of_value(const char* name, Body body, const char* doc, const char* returns) {
  return {name, body, doc, {value, no_param}, 1, 1, KwDefault::none, returns};
}

}  // namespace

const FunctionSpec kFunctions[] = {
    builder("make_competitor_payload", make_competitor_payload, "构造竞品查询 payload。"),
    builder("make_product_research_payload", make_product_research_payload, "构造选竞品 payload。"),
    builder("make_keyword_miner_payload", make_keyword_miner_payload, "构造关键词挖掘 payload。"),
    builder("make_keyword_reverse_payload", make_keyword_reverse_payload,
            "构造关键词反查 payload。"),
    {"build_referer",
     build_referer,
     "按场景构造 Web referer。",
     {{"payload", kDictAny, Check::exact_dict}, {"scenario", "str", Check::exact_str}},
     2,
     2,
     KwDefault::none,
     "str"},
    of_value("month_name", month_name, "转换竞品类接口月份字段。", "str"),
    of_value("history_date", history_date, "转换关键词类接口月份字段。", "str"),
    of_value("market_id", market_id, "站点代码转卖家精灵 market id。", "int | Any"),
    of_value("station_from_market_id", station_from_market_id, "卖家精灵 market id 转站点代码。",
             "str"),
    of_value("csv", csv, "逗号分隔参数转列表。", "list[str]"),
    of_value("order_desc", order_desc, "解析排序方向。", "bool"),
    {"truthy",
     truthy,
     "解析布尔参数。",
     {value, {"default", "bool", Check::truth_value}},
     2,
     1,
     KwDefault::false_value,
     "bool"},
    {"_market",
     market,
     nullptr,
     {input_data, {"default", "str", Check::exact_str}},
     2,
     1,
     KwDefault::text_de,
     "str"},
    {"_int",
     to_int,
     nullptr,
     {value, {"default", "int", Check::int_number}},
     2,
     2,
     KwDefault::none,
     "int"},
    {"_flatten_query",
     flatten_query,
     nullptr,
     {{"payload", kDictAny, Check::exact_dict}, no_param},
     1,
     1,
     KwDefault::none,
     "dict[str, str]"},
    {"json_like_list",
     json_like_list,
     "生成与 Web query 接近的数组字符串。",
     {{"values", "list[Any]", Check::exact_list}, no_param},
     1,
     1,
     KwDefault::none,
     "str"},
};

const size_t kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);

}  // namespace veltro
