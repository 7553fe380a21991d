#include "sim/config_file.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include "common/json_input.h"
#include "sim/config_text.h"
#include "sim/instrument_options.h"
#include "sim/json_walk.h"

namespace dravik::sim {
namespace {

using json::Array;
using json::Boolean;
using json::Fail;
using json::MemberParser;
using json::Members;
using json::Number;
using json::Path;
using json::Text;
using json::Unsigned;

// "count" and "fill"; "values" is taken out beforehand (RegisterTable).
bool Registers(JsonNode* node, const Path& path, RegisterConfig* config, std::string* error) {
  return Members(
      node, path,
      {
          {"count",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t count = 0;
             if (!Unsigned(n, 65536, p, &count, error)) {
               return false;
             }
             config->count = count;
             return true;
           }},
          {"fill",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t constant = 0;
             if (JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64) {
               if (!Unsigned(n, 0xFFFF, p, &constant, error)) {
                 return false;
               }
               config->fill =
                   RegisterFill{FillKind::kConstant, static_cast<std::uint16_t>(constant)};
               return true;
             }
             std::string text;
             if (!Text(n, p, &text, error)) {
               return false;
             }
             return ParseFillText(text, &config->fill) ||
                    Fail(error, p, R"(expected "index", "complement", "zero" or a number)");
           }},
      },
      error);
}

// "values": {"ADDR": V or [V, ...]} (members named by address, so the
// generic member table cannot list them).
bool RegisterValues(JsonNode* node, const Path& path, std::vector<RegisterValue>* values,
                    std::string* error) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) {
    return Fail(error, path, "expected an object of ADDRESS: value or [values]");
  }
  JsonObject* object = json_node_get_object(node);
  GList* names = json_object_get_members(object);
  bool ok = true;
  for (GList* item = names; item != nullptr && ok; item = item->next) {
    const char* name = static_cast<const char*>(item->data);
    const Path at = path.Member(name);
    std::uint64_t address = 0;
    if (!ParseUnsignedText(name, 65535, &address)) {
      ok = Fail(error, at, "member name is not a register address");
      break;
    }
    JsonNode* value = json_object_get_member(object, name);
    std::vector<JsonNode*> items;
    if (JSON_NODE_HOLDS_ARRAY(value)) {
      JsonArray* array = json_node_get_array(value);
      for (guint i = 0; i < json_array_get_length(array); ++i) {
        items.push_back(json_array_get_element(array, i));
      }
    } else {
      items.push_back(value);
    }
    for (std::size_t i = 0; i < items.size() && ok; ++i) {
      std::uint64_t number = 0;
      ok = Unsigned(items[i], 0xFFFF, items.size() > 1 ? at.Index(i) : at, &number, error);
      if (ok && address + i > 65535) {
        ok = Fail(error, at, "values run past address 65535");
      }
      if (ok) {
        values->push_back(RegisterValue{static_cast<std::uint32_t>(address + i),
                                        static_cast<std::uint16_t>(number)});
      }
    }
  }
  g_list_free(names);
  return ok;
}

bool RegisterTable(JsonNode* node, const Path& path, RegisterConfig* config, std::string* error) {
  // "values" is read on its own: its member names are addresses.
  JsonNode* values = nullptr;
  if (JSON_NODE_HOLDS_OBJECT(node)) {
    JsonObject* object = json_node_get_object(node);
    if (json_object_has_member(object, "values")) {
      values = json_object_dup_member(object, "values");
      json_object_remove_member(object, "values");
    }
  }
  bool ok = Registers(node, path, config, error);
  if (ok && values != nullptr) {
    ok = RegisterValues(values, path.Member("values"), &config->values, error);
  }
  if (values != nullptr) {
    json_node_unref(values);
  }
  return ok;
}

// {"file": F, "record": R, "registers": [...]}
bool FileRecord(JsonNode* node, const Path& path, FileRecordValue* value, std::string* error) {
  std::uint64_t number = 0;
  const bool ok =
      Members(node, path,
              {
                  {"file",
                   [&](JsonNode* n, const Path& p) {
                     const bool fine = Unsigned(n, 65535, p, &number, error);
                     value->file = static_cast<std::uint16_t>(number);
                     return fine;
                   }},
                  {"record",
                   [&](JsonNode* n, const Path& p) {
                     const bool fine = Unsigned(n, 65535, p, &number, error);
                     value->record = static_cast<std::uint16_t>(number);
                     return fine;
                   }},
                  {"registers",
                   [&](JsonNode* n, const Path& p) {
                     return Array(
                         n, p,
                         [&](JsonNode* v, const Path& vp) {
                           const bool fine = Unsigned(v, 0xFFFF, vp, &number, error);
                           value->registers.push_back(static_cast<std::uint16_t>(number));
                           return fine;
                         },
                         error);
                   }},
              },
              error);
  return ok && (value->file != 0 || Fail(error, path, "\"file\" (1 or more) is required"));
}

bool Files(JsonNode* node, const Path& path, FilesConfig* config, std::string* error) {
  return Members(
      node, path,
      {
          {"count",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t count = 0;
             const bool ok = Unsigned(n, 65535, p, &count, error);
             config->count = static_cast<std::uint16_t>(count);
             return ok;
           }},
          {"records",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t records = 0;
             const bool ok = Unsigned(n, 65536, p, &records, error);
             config->records = static_cast<std::uint32_t>(records);
             return ok;
           }},
          {"model",
           [&](JsonNode* n, const Path& p) {
             std::string text;
             return Text(n, p, &text, error) &&
                    (ParseFileModel(text, &config->model) ||
                     Fail(error, p, R"(expected "records" or "registers")"));
           }},
          {"fill",
           [&](JsonNode* n, const Path& p) {
             std::string text;
             if (JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64) {
               std::uint64_t constant = 0;
               if (!Unsigned(n, 0xFFFF, p, &constant, error)) {
                 return false;
               }
               config->pattern = false;
               config->constant = static_cast<std::uint16_t>(constant);
               return true;
             }
             if (!Text(n, p, &text, error)) {
               return false;
             }
             if (text == "pattern") {
               config->pattern = true;
               return true;
             }
             if (text == "zero") {
               config->pattern = false;
               config->constant = 0;
               return true;
             }
             return Fail(error, p, R"(expected "pattern", "zero" or a number)");
           }},
          {"data",
           [&](JsonNode* n, const Path& p) {
             return Array(
                 n, p,
                 [&](JsonNode* item, const Path& at) {
                   FileRecordValue value;
                   if (!FileRecord(item, at, &value, error)) {
                     return false;
                   }
                   config->data.push_back(std::move(value));
                   return true;
                 },
                 error);
           }},
      },
      error);
}

bool Line(JsonNode* node, const Path& path, const std::string& base_dir, LineConfig* config,
          std::string* error) {
  std::string type;
  const bool ok = Members(
      node, path,
      {
          {"type", [&](JsonNode* n, const Path& p) { return Text(n, p, &type, error); }},
          {"script",
           [&](JsonNode* n, const Path& p) {
             std::string file;
             if (!Text(n, p, &file, error)) {
               return false;
             }
             config->script_path = g_path_is_absolute(file.c_str()) || base_dir.empty()
                                       ? file
                                       : base_dir + "/" + file;
             config->kind = LineKind::kScript;
             return true;
           }},
          {"pace", [&](JsonNode* n, const Path& p) { return Boolean(n, p, &config->pace, error); }},
          {"instrument",
           [&](JsonNode* n, const Path& p) {
             return InstrumentMembers(n, p, &config->instrument, error);
           }},
          {"latency_ms",
           [&](JsonNode* n, const Path& p) { return Number(n, p, &config->latency_ms, error); }},
          {"empty_poll",
           [&](JsonNode* n, const Path& p) {
             std::string text;
             if (!Text(n, p, &text, error)) {
               return false;
             }
             if (text != "empty" && text != "exception") {
               return Fail(error, p, R"(expected "empty" or "exception")");
             }
             config->empty_poll_exception = text == "exception";
             return true;
           }},
          {"max_poll",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t max = 0;
             if (!Unsigned(n, 8192, p, &max, error)) {
               return false;
             }
             config->max_poll = max;
             return max > 0 || Fail(error, p, "must be 1 or more");
           }},
          {"clear_on_write",
           [&](JsonNode* n, const Path& p) {
             return Boolean(n, p, &config->clear_on_write, error);
           }},
          {"baud",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t baud = 0;
             if (!Unsigned(n, 115200, p, &baud, error)) {
               return false;
             }
             config->settings.baud = static_cast<std::uint32_t>(baud);
             return EncodeLineBlock(config->settings).has_value() ||
                    Fail(error, p, "not a rate of the baud table (300 ... 115200)");
           }},
          {"data_bits",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t bits = 0;
             if (!Unsigned(n, 8, p, &bits, error) || bits < 5) {
               return Fail(error, p, "expected 5, 6, 7 or 8");
             }
             config->settings.data_bits = static_cast<int>(bits);
             return true;
           }},
          {"stop_bits",
           [&](JsonNode* n, const Path& p) {
             std::uint64_t bits = 0;
             if (!Unsigned(n, 2, p, &bits, error) || bits < 1) {
               return Fail(error, p, "expected 1 or 2");
             }
             config->settings.stop_bits = static_cast<int>(bits);
             return true;
           }},
          {"parity",
           [&](JsonNode* n, const Path& p) {
             std::string text;
             if (!Text(n, p, &text, error)) {
               return false;
             }
             const auto parity = ParseParity(text);
             if (!parity.has_value()) {
               return Fail(error, p, "expected none, odd, even, mark or space");
             }
             config->settings.parity = *parity;
             return true;
           }},
      },
      error);
  if (!ok) {
    return false;
  }
  if (type == "echo") {
    config->kind = LineKind::kEcho;
  } else if (type == "script") {
    config->kind = LineKind::kScript;
  } else if (type == "instrument") {
    config->kind = LineKind::kInstrument;
  } else if (!type.empty()) {
    return Fail(error, path.Member("type"), R"(expected "echo", "script" or "instrument")");
  }
  if (config->kind == LineKind::kScript && config->script_path.empty()) {
    return Fail(error, path, "a scripted line needs \"script\": FILE");
  }
  return true;
}

// A fault as an object: {"kind": "exception", "value": 2, "fn": 3, ...},
// turned into the flag syntax so both go through one parser.
bool FaultObject(JsonNode* node, const Path& path, std::string* rule_text, std::string* error) {
  std::string kind;
  std::string options;
  std::string value;
  const auto option = [&](const char* key) {
    return [&, key](JsonNode* n, const Path& p) {
      std::uint64_t number = 0;
      if (!Unsigned(n, UINT32_MAX, p, &number, error)) {
        return false;
      }
      options += std::string(",") + key + "=" + std::to_string(number);
      return true;
    };
  };
  const bool ok =
      Members(node, path,
              {
                  {"kind", [&](JsonNode* n, const Path& p) { return Text(n, p, &kind, error); }},
                  {"value",
                   [&](JsonNode* n, const Path& p) {
                     std::uint64_t number = 0;
                     const bool fine = Unsigned(n, UINT32_MAX, p, &number, error);
                     value = std::to_string(number).insert(0, 1, ':');
                     return fine;
                   }},
                  {"fn", option("fn")},
                  {"after", option("after")},
                  {"count", option("count")},
              },
              error);
  if (!ok) {
    return false;
  }
  if (kind.empty()) {
    return Fail(error, path, "\"kind\" is required");
  }
  *rule_text = kind + value + options;
  return true;
}

bool Faults(JsonNode* node, const Path& path, std::vector<FaultRule>* faults, std::string* error) {
  return Array(
      node, path,
      [&](JsonNode* item, const Path& at) {
        std::string rule_text;
        if (JSON_NODE_HOLDS_OBJECT(item)) {
          if (!FaultObject(item, at, &rule_text, error)) {
            return false;
          }
        } else if (!Text(item, at, &rule_text, error)) {
          return false;
        }
        std::string why;
        const auto rule = ParseFaultRule(rule_text, &why);
        if (!rule.has_value()) {
          return Fail(error, at, why);
        }
        faults->push_back(*rule);
        return true;
      },
      error);
}

bool Root(JsonNode* root, const std::string& base_dir, DeviceConfig* config, std::string* error) {
  const Path top;
  return Members(
      root, top,
      {
          {"framing",
           [&](JsonNode* n, const Path& p) {
             std::string text;
             return Text(n, p, &text, error) &&
                    (ParseFramingMode(text, &config->framing) ||
                     Fail(error, p, R"(expected "auto", "plain" or "crc")"));
           }},
          {"strict",
           [&](JsonNode* n, const Path& p) { return Boolean(n, p, &config->strict, error); }},
          {"units",
           [&](JsonNode* n, const Path& p) {
             config->units.clear();
             return Array(
                 n, p,
                 [&](JsonNode* item, const Path& at) {
                   std::uint64_t unit = 0;
                   const bool ok = Unsigned(item, 255, at, &unit, error);
                   config->units.push_back(static_cast<std::uint8_t>(unit));
                   return ok;
                 },
                 error);
           }},
          {"holding", [&](JsonNode* n,
                          const Path& p) { return RegisterTable(n, p, &config->holding, error); }},
          {"input",
           [&](JsonNode* n, const Path& p) { return RegisterTable(n, p, &config->input, error); }},
          {"files", [&](JsonNode* n, const Path& p) { return Files(n, p, &config->files, error); }},
          {"function100",
           [&](JsonNode* n, const Path& p) {
             return Members(n, p,
                            {{"keep",
                              [&](JsonNode* k, const Path& kp) {
                                std::uint64_t keep = 0;
                                const bool ok = Unsigned(k, 65536, kp, &keep, error);
                                config->function100_keep = keep;
                                return ok;
                              }}},
                            error);
           }},
          {"line",
           [&](JsonNode* n, const Path& p) { return Line(n, p, base_dir, &config->line, error); }},
          {"faults",
           [&](JsonNode* n, const Path& p) { return Faults(n, p, &config->faults, error); }},
      },
      error);
}

}  // namespace

bool ValidateConfig(const DeviceConfig& config, std::string* error) {
  const auto check_registers = [error](const RegisterConfig& table, const char* name) {
    for (const RegisterValue& value : table.values) {
      if (value.address >= table.count) {
        *error = std::string(name) + " register " + std::to_string(value.address) +
                 " is set, but the map has " + std::to_string(table.count) + " registers";
        return false;
      }
    }
    return true;
  };
  if (!check_registers(config.holding, "holding") || !check_registers(config.input, "input")) {
    return false;
  }
  for (const FileRecordValue& value : config.files.data) {
    const std::uint32_t end =
        config.files.model == FileModel::kRegisters
            ? value.record + static_cast<std::uint32_t>(value.registers.size())
            : value.record + 1U;
    if (value.file == 0 || value.file > config.files.count || end > config.files.records) {
      *error = "file " + std::to_string(value.file) + " record " + std::to_string(value.record) +
               " is set, but there are files 1.." + std::to_string(config.files.count) +
               " with records 0.." + std::to_string(config.files.records) + " - 1";
      return false;
    }
  }
  return true;
}

namespace {

bool ParseConfig(const std::string& text, const std::string& base_dir, DeviceConfig* config,
                 std::string* error, bool* unusable) {
  // Checked before json-glib sees it: size, nesting, NUL bytes, duplicates.
  const common::JsonNodePtr root = common::ParseJsonText(text, "", error);
  if (!root) {
    *unusable = true;
    return false;
  }
  return Root(root.get(), base_dir, config, error);
}

}  // namespace

bool ParseConfigText(const std::string& text, const std::string& base_dir, DeviceConfig* config,
                     std::string* error) {
  bool unusable = false;
  return ParseConfig(text, base_dir, config, error, &unusable);
}

bool LoadConfigFile(const std::string& path, DeviceConfig* config, std::string* error,
                    bool* unusable) {
  bool ignored = false;
  unusable = unusable != nullptr ? unusable : &ignored;
  std::string text;
  if (!common::ReadJsonFile(path, path, &text, error)) {
    *unusable = true;
    return false;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  const std::string base_dir(dir);
  g_free(dir);
  std::string why;
  if (!ParseConfig(text, base_dir, config, &why, unusable)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace dravik::sim
