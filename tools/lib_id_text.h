// The module's identity record, decoded field by field.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dravik.h"

namespace dravik::cli {

// 4122012 -> "4.12.2012": the decimal digits of day, month (two digits) and
// year (four digits).
std::string DateStampText(std::uint32_t stamp);

// Label and value of each field, in record order.
std::vector<std::pair<std::string, std::string>> DescribeLibId(const LibId& id);

}  // namespace dravik::cli
