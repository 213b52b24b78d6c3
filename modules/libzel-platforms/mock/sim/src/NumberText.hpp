#pragma once

// Numbers written as text for the pages a run is shown in.

#include <string>
#include <vector>

namespace libzel::sim {

// A JSON array of `values`, each rounded to `digits` decimals (0..15) and
// written as Python writes round(value, digits): the shortest text that
// reads back as the rounded number, whole numbers with ".0", "1e-05" below
// 1e-4, "1e+16" from 1e16 on. std::invalid_argument for a value that is not
// finite (JSON has no text for it).
std::string roundedNumbersJson(const std::vector<double>& values, int digits);

}  // namespace libzel::sim
