// JSON for --list --json and --report: strict JSON in printable ASCII, whatever bytes the names
// hold.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvel {

// `raw`, a name as the file or the system spells it, as a JSON string value. Valid UTF-8 is kept
// as its characters. Every other byte (and each byte of the private-use characters U+10FF80 to
// U+10FFFF, the only ones that could be taken for one) is written as the escape \udcXX, XX its
// value, as Python's "surrogateescape" reads it: the raw bytes come back with
// value.encode("utf-8", "surrogateescape").
nlohmann::ordered_json JsonName(const std::string& raw);

// `value` on one line, every character beyond ASCII written as a \u escape, without a line end.
std::string JsonLine(const nlohmann::ordered_json& value);

}  // namespace quorvel
