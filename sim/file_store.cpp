#include "sim/file_store.h"

#include "sim/function_codes.h"

namespace dravik::sim {
namespace {

std::uint32_t Key(std::uint16_t file, std::uint32_t record) {
  return (std::uint32_t{file} << 16) | (record & 0xFFFF);
}

}  // namespace

void FileStore::Configure(const FilesConfig& config) {
  config_ = config;
  stored_.clear();
  for (const FileRecordValue& value : config.data) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t reg : value.registers) {
      bytes.push_back(static_cast<std::uint8_t>(reg >> 8));
      bytes.push_back(static_cast<std::uint8_t>(reg & 0xFF));
    }
    if (Check(value.file, value.record, static_cast<std::uint32_t>(value.registers.size())) == 0) {
      Write(value.file, value.record, bytes);
    }
  }
}

std::uint8_t FileStore::Check(std::uint16_t file, std::uint16_t record,
                              std::uint32_t length) const {
  if (file == 0 || file > config_.count) {
    return kIllegalDataAddress;
  }
  if (config_.model == FileModel::kRegisters) {
    return std::uint32_t{record} + length > config_.records ? kIllegalDataAddress : 0;
  }
  return record >= config_.records ? kIllegalDataAddress : 0;
}

std::uint16_t FileStore::Fill(std::uint16_t file, std::uint32_t record, std::uint32_t index) const {
  if (!config_.pattern) {
    return config_.constant;
  }
  return static_cast<std::uint16_t>(((file & 0xFFU) << 8) | ((record + index) & 0xFFU));
}

std::uint16_t FileStore::Value(std::uint16_t file, std::uint32_t record,
                               std::uint32_t index) const {
  if (config_.model == FileModel::kRegisters) {
    const auto found = stored_.find(Key(file, record + index));
    return found != stored_.end() ? found->second[0] : Fill(file, record + index, 0);
  }
  const auto found = stored_.find(Key(file, record));
  if (found != stored_.end() && index < found->second.size()) {
    return found->second[index];
  }
  return Fill(file, record, index);
}

void FileStore::Read(std::uint16_t file, std::uint16_t record, std::uint32_t length,
                     std::uint8_t* out) const {
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint16_t value = Value(file, record, static_cast<std::uint32_t>(i));
    out[2 * i] = static_cast<std::uint8_t>(value >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
  }
}

void FileStore::Write(std::uint16_t file, std::uint16_t record,
                      std::span<const std::uint8_t> bytes) {
  const std::size_t count = bytes.size() / 2;
  if (config_.model == FileModel::kRegisters) {
    for (std::size_t i = 0; i < count; ++i) {
      stored_[Key(file, record + static_cast<std::uint32_t>(i))] = {
          static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1])};
    }
    return;
  }
  std::vector<std::uint16_t>& registers = stored_[Key(file, record)];
  for (std::size_t i = registers.size(); i < count; ++i) {
    registers.push_back(Fill(file, record, static_cast<std::uint32_t>(i)));
  }
  for (std::size_t i = 0; i < count; ++i) {
    registers[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
}

}  // namespace dravik::sim
