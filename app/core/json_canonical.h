#pragma once
// Canonical JSON encoding: keys sorted by code point at every level, no white
// space, non-ASCII kept, integers plain, decimals in the shortest text that
// reads back to the same double with a fraction or exponent (Python repr
// style: 10.0, 1.25, 1e-05, 1e+16).
#include <string>

#include <nlohmann/json.hpp>

namespace velotrasan {

std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);
// Python repr() of a finite double; throws ValueError for NaN/infinity.
std::string format_python_float(double value);

}  // namespace velotrasan
