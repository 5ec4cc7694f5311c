// The system report that get_system_info answers and the crash report embeds.
//
//   SystemReport report = collect_system_report();   // never fails
//   Result<OrderedJson> json = to_json(report);      // keys in the fixed order
//
// to_json fails only when a disk's mount point is not valid UTF-8, with
// "JSON error: path contains invalid UTF-8 characters". 32-bit floats are
// held as the double nearest to their shortest text, so that to_json_text
// (decode.hpp) writes each in its shortest form that reads back as the same
// 32-bit value; values that are not finite are null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/call.hpp"
#include "common/result.hpp"
#include "platform/sysinfo/sysinfo.hpp"

namespace corlumo {

using sysinfo::ComponentInfo;
using sysinfo::CpuInfo;
using sysinfo::DiskInfo;
using sysinfo::DiskKind;
using sysinfo::NetworkInfo;

struct SystemReport {
  std::optional<std::string> hostname;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;
  std::optional<std::string> name;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
  std::vector<CpuInfo> cpus;
  std::vector<DiskInfo> disks;
  std::vector<NetworkInfo> networks;
  std::vector<ComponentInfo> components;
};

SystemReport collect_system_report();
Result<OrderedJson> to_json(const SystemReport& report);

// A 32-bit float as JSON: its shortest round-tripping decimal form, or null
// when it is not finite.
OrderedJson f32_json(float value);

}  // namespace corlumo
