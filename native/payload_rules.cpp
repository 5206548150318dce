// Writes the payload tables as JSON to standard output. The build runs it and
// installs its output beside the module as payload_rules.json, so that the
// options documentation and the tool's help read the same rows the builders
// run, without anything added to the module itself.
#include <cstdio>

#include "payload_tables.hpp"

namespace veltro {
namespace {

constexpr const char* kKeyNames[] = {
#define VELTRO_KEY_NAME(name) #name,
    VELTRO_KEYS(VELTRO_KEY_NAME)
#undef VELTRO_KEY_NAME
};

const char* source_name(Source s) {
  switch (s) {
    case Source::fixed:
      return "fixed";
    case Source::first_true:
      return "first_true";
    case Source::converted:
      return "converted";
    case Source::optional:
      return "optional";
    case Source::working:
      return "working";
    case Source::of_working:
      return "of_working";
    case Source::hook:
      return "hook";
  }
  return "?";
}

const char* hook_name(Hook h) {
  switch (h) {
    case Hook::market:
      return "market";
    case Hook::month_name:
      return "month_name";
    case Hook::text:
      return "text";
    case Hook::filter_sub:
      return "filter_sub";
    case Hook::order:
      return "order";
    case Hook::market_id:
      return "market_id";
    case Hook::filter_root_word:
      return "filter_root_word";
    case Hook::skip:
      return "skip";
    case Hook::station:
      return "station";
  }
  return "?";
}

void text(const char* s) {
  std::putchar('"');
  for (; *s; ++s) {
    if (*s == '"' || *s == '\\') std::putchar('\\');
    std::putchar(*s);
  }
  std::putchar('"');
}

// The default as the JSON value it stands for.
void constant(Constant c) {
  if (c == Constant::flag_true) {
    std::fputs("true", stdout);
    return;
  }
  if (c == Constant::flag_false) {
    std::fputs("false", stdout);
    return;
  }
#define VELTRO_IF_TEXT(name, value) \
  if (c == Constant::name) return text(value);
#define VELTRO_IF_NUMBER(name, value)             \
  if (c == Constant::name) {                      \
    std::printf("%ld", static_cast<long>(value)); \
    return;                                       \
  }
  VELTRO_TEXTS(VELTRO_IF_TEXT)
  VELTRO_NUMBERS(VELTRO_IF_NUMBER)
#undef VELTRO_IF_TEXT
#undef VELTRO_IF_NUMBER
  std::fputs("null", stdout);
}

void entries(std::span<const Entry> list, bool payload) {
  std::putchar('[');
  const char* comma = "";
  for (const Entry& e : list) {
    std::printf("%s\n    {\"source\": ", comma);
    text(source_name(e.source));
    if (payload) {
      std::fputs(", \"key\": ", stdout);
      text(kKeyNames[static_cast<size_t>(e.key)]);
    }
    std::fputs(", \"chain\": [", stdout);
    for (const Key* k = e.chain.begin(); k != e.chain.end(); ++k) {
      if (k != e.chain.begin()) std::fputs(", ", stdout);
      text(kKeyNames[static_cast<size_t>(*k)]);
    }
    std::putchar(']');
    if (e.conversion != Callee::count) {
      std::fputs(", \"conversion\": ", stdout);
      text(kCalleeNames[static_cast<size_t>(e.conversion)]);
    }
    if (e.fallback != Constant::none) {
      std::fputs(", \"default\": ", stdout);
      constant(e.fallback);
    }
    if (e.source == Source::hook) {
      std::fputs(", \"hook\": ", stdout);
      text(hook_name(e.hook));
    }
    if (e.source == Source::working || e.source == Source::of_working ||
        (e.source == Source::hook && e.hook == Hook::month_name)) {
      std::printf(", \"working\": %d", e.slot);
    }
    std::putchar('}');
    comma = ",";
  }
  std::fputs("]", stdout);
}

}  // namespace
}  // namespace veltro

int main() {
  using namespace veltro;
  std::fputs("{\"order\": ", stdout);
  entries(kOrder, true);
  for (const PayloadTable& t : kPayloadTables) {
    std::fputs(",\n \"", stdout);
    std::fputs(kCalleeNames[static_cast<size_t>(t.builder)], stdout);
    std::fputs("\": {\"working\": ", stdout);
    entries(t.working, false);
    std::fputs(",\n  \"entries\": ", stdout);
    entries(t.entries, true);
    std::fputs("}", stdout);
  }
  std::fputs("}\n", stdout);
  return 0;
}
