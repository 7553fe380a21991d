#include "sim/config_text.h"

#include <cerrno>
#include <cstdlib>

namespace dravik::sim {

bool ParseUnsignedText(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || number > max) {
    return false;
  }
  *value = number;
  return true;
}

bool ParseFillText(const std::string& text, RegisterFill* fill) {
  if (text == "index") {
    *fill = RegisterFill{FillKind::kIndex, 0};
  } else if (text == "complement") {
    *fill = RegisterFill{FillKind::kComplement, 0};
  } else if (text == "zero") {
    *fill = RegisterFill{FillKind::kConstant, 0};
  } else {
    std::uint64_t constant = 0;
    if (!ParseUnsignedText(text, 0xFFFF, &constant)) {
      return false;
    }
    *fill = RegisterFill{FillKind::kConstant, static_cast<std::uint16_t>(constant)};
  }
  return true;
}

bool ParseFramingMode(const std::string& text, FramingMode* mode) {
  if (text == "auto") {
    *mode = FramingMode::kAuto;
  } else if (text == "plain") {
    *mode = FramingMode::kPlain;
  } else if (text == "crc") {
    *mode = FramingMode::kCrc;
  } else {
    return false;
  }
  return true;
}

bool ParseFileModel(const std::string& text, FileModel* model) {
  if (text == "records") {
    *model = FileModel::kRecords;
  } else if (text == "registers") {
    *model = FileModel::kRegisters;
  } else {
    return false;
  }
  return true;
}

bool ParseFunction100Model(const std::string& text, Function100Model* model) {
  if (text == "log") {
    *model = Function100Model::kLog;
  } else if (text == "registers") {
    *model = Function100Model::kRegisters;
  } else {
    return false;
  }
  return true;
}

bool ParseRegisterValues(const std::string& text, std::vector<RegisterValue>* values,
                         std::string* error) {
  const std::size_t equals = text.find('=');
  std::uint64_t address = 0;
  if (equals == std::string::npos || !ParseUnsignedText(text.substr(0, equals), 65535, &address)) {
    *error = "expected ADDRESS=VALUE[,VALUE...], got '" + text + "'";
    return false;
  }
  std::size_t start = equals + 1;
  for (std::uint64_t i = 0;; ++i) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    std::uint64_t value = 0;
    if (!ParseUnsignedText(item, 0xFFFF, &value) || address + i > 65535) {
      *error = "bad register value '";
      *error += item;
      *error += "' in '";
      *error += text;
      *error += "'";
      return false;
    }
    values->push_back(
        RegisterValue{static_cast<std::uint32_t>(address + i), static_cast<std::uint16_t>(value)});
    if (comma == std::string::npos) {
      return true;
    }
    start = comma + 1;
  }
}

}  // namespace dravik::sim
