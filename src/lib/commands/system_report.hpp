// The system report that get_system_info answers and the crash report embeds.
//
//   SystemReport report = collect_system_report();   // never fails
//   Result<OrderedJson> json = to_json(report);      // keys in the fixed order
//
// to_json fails only when a disk's mount point is not valid UTF-8, with
// "JSON error: path contains invalid UTF-8 characters". 32-bit floats are
// written in their shortest form that reads back as the same 32-bit value;
// values that are not finite are null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/commands/call.hpp"
#include "lib/common/result.hpp"

namespace corlumo {

struct CpuInfo {
  std::string name;
  std::uint64_t frequency = 0;  // MHz
  float cpu_usage = 0;          // percent
  std::string vendor_id;
  std::string brand;
};

enum class DiskKind { HDD, SSD, Unknown };

struct DiskInfo {
  DiskKind kind = DiskKind::Unknown;
  int unknown_code = -1;  // the value of {"Unknown": n}
  std::string name;
  std::string file_system;
  std::string mount_point;  // raw bytes of the path
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
  bool is_removable = false;
};

struct NetworkInfo {
  std::string interface_name;
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
  std::uint64_t total_packets_received = 0;
  std::uint64_t total_packets_transmitted = 0;
  std::uint64_t total_errors_on_received = 0;
  std::uint64_t total_errors_on_transmitted = 0;
  std::array<std::uint8_t, 6> mac_address{};
};

struct ComponentInfo {
  float temperature = 0;
  float max = 0;
  std::optional<float> critical;
  std::string label;
};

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
