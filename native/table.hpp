// The module's functions, one record each, in the order they are bound. A
// header, so that a caller that runs a body directly knows the checks it skips
// when compiling.
#pragma once

#include "function.hpp"

namespace veltro {

namespace records {

constexpr const char* kDictAny = "dict[str, Any]";

constexpr Param input_data{
    .name = "input_data", .annotation = kDictAny, .check = Check::exact_dict};
constexpr Param payload{.name = "payload", .annotation = kDictAny, .check = Check::exact_dict};
constexpr Param value{.name = "value", .annotation = "Any"};

// A function of one `input_data` dictionary returning a payload.
constexpr FunctionRecord builder(Callee function, const char* doc) {
  return {.function = function, .doc = doc, .params = {input_data}, .returns = kDictAny};
}

// A function of one `value` of any type.
constexpr FunctionRecord of_value(Callee function, const char* doc, const char* returns) {
  return {.function = function, .doc = doc, .params = {value}, .returns = returns};
}

inline constexpr FunctionRecord kFunctionRecords[kFunctionCount] = {
    builder(Callee::make_competitor_payload, "构造竞品查询 payload。"),
    builder(Callee::make_product_research_payload, "构造选竞品 payload。"),
    builder(Callee::make_keyword_miner_payload, "构造关键词挖掘 payload。"),
    builder(Callee::make_keyword_reverse_payload, "构造关键词反查 payload。"),
    {
        .function = Callee::build_referer,
        .doc = "按场景构造 Web referer。",
        .params = {payload, {.name = "scenario", .annotation = "str", .check = Check::exact_str}},
        .returns = "str",
    },
    of_value(Callee::month_name, "转换竞品类接口月份字段。", "str"),
    of_value(Callee::history_date, "转换关键词类接口月份字段。", "str"),
    of_value(Callee::market_id, "站点代码转卖家精灵 market id。", "int | Any"),
    of_value(Callee::station_from_market_id, "卖家精灵 market id 转站点代码。", "str"),
    of_value(Callee::csv, "逗号分隔参数转列表。", "list[str]"),
    of_value(Callee::order_desc, "解析排序方向。", "bool"),
    {
        .function = Callee::truthy,
        .doc = "解析布尔参数。",
        .params = {value,
                   {.name = "default",
                    .annotation = "bool",
                    .check = Check::truth_value,
                    .keyword_only = true}},
        .kwdefault = false,
        .returns = "bool",
    },
    {
        .function = Callee::_market,
        .params = {input_data,
                   {.name = "default",
                    .annotation = "str",
                    .check = Check::exact_str,
                    .keyword_only = true}},
        .kwdefault = "DE",
        .returns = "str",
    },
    {
        .function = Callee::_int,
        .params = {value, {.name = "default", .annotation = "int", .check = Check::int_number}},
        .returns = "int",
    },
    {
        .function = Callee::_flatten_query,
        .params = {payload},
        .returns = "dict[str, str]",
    },
    {
        .function = Callee::json_like_list,
        .doc = "生成与 Web query 接近的数组字符串。",
        .params = {{.name = "values", .annotation = "list[Any]", .check = Check::exact_list}},
        .returns = "str",
    },
};

// What binding relies on: records in list order, parameters without gaps,
// keyword-only parameters last and exactly they have a default.
consteval bool records_are_sound() {
  for (size_t i = 0; i < kFunctionCount; ++i) {
    const FunctionRecord& r = kFunctionRecords[i];
    if (static_cast<size_t>(r.function) != i || r.returns == nullptr) return false;
    int n = r.param_count();
    if (n == 0) return false;
    for (int j = 0; j < n; ++j) {
      if (r.params[j].name == nullptr || r.params[j].annotation == nullptr) return false;
      if (j + 1 < n && r.params[j].keyword_only && !r.params[j + 1].keyword_only) return false;
    }
    bool has_keyword_only = r.positional_count() < n;
    if (has_keyword_only != !std::holds_alternative<std::monostate>(r.kwdefault)) return false;
  }
  return true;
}
static_assert(records_are_sound());

}  // namespace records

using records::kFunctionRecords;

}  // namespace veltro
