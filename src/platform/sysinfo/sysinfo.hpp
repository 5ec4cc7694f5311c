// The system-information reader of this machine: /proc, /sys, statvfs and
// getifaddrs. Every call reads afresh; nothing is cached. A value that cannot
// be read is nullopt or 0, and an entry that cannot be read is left out of
// its list.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corlumo::sysinfo {

struct CpuInfo {
  std::string name;             // the processor's number, from 1
  std::uint64_t frequency = 0;  // MHz, the same for every processor
  float cpu_usage = 0;          // percent
  std::string vendor_id;
  std::string brand;
};

enum class DiskKind { HDD, SSD, Unknown };

struct DiskInfo {
  DiskKind kind = DiskKind::Unknown;
  int unknown_code = -1;    // the n of {"Unknown": n}
  std::string name;         // the mounted device
  std::string file_system;
  std::string mount_point;  // the path's raw bytes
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
  float temperature = 0;  // degrees Celsius
  float max = 0;
  std::optional<float> critical;
  std::string label;
};

struct Memory {
  std::uint64_t total_memory = 0, used_memory = 0, total_swap = 0, used_swap = 0;
};

std::optional<std::string> host_name();
std::optional<std::string> kernel_release();
std::optional<std::string> os_product_version();  // VERSION_ID of os-release
std::optional<std::string> os_type();             // the kernel's type, "Linux"

Memory memory();
std::vector<CpuInfo> cpus();
// The local, browsable mounted volumes in the order of the mount table.
std::vector<DiskInfo> disks();
std::vector<NetworkInfo> networks();
std::vector<ComponentInfo> components();

// Helpers exposed for tests.
// The temperature sensors of a hwmon tree laid out as /sys/class/hwmon.
std::vector<ComponentInfo> components_in(const std::filesystem::path& hwmon_root);
// Decodes the octal escapes (\040 ...) of a mount-table field.
std::string unescape_mount_field(const std::string& field);
// Whether a mounted file system of this type, from this source, is listed.
bool is_listed_volume(const std::string& fs_type, const std::string& source, const std::string& mount_point);
// The value of KEY in os-release text, quotes removed.
std::optional<std::string> os_release_value(const std::string& text, const std::string& key);

}  // namespace corlumo::sysinfo
