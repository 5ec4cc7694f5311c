/*
 * Turns a SystemReport into the JSON object the page reads, and fills one from the sysinfo
 * readers. collect_system_report copies each reading into the struct. to_json then writes the keys
 * in a fixed order and writes 32-bit floats through f32_json. Text that is not UTF-8 becomes null,
 * an empty string or U+FFFD, depending on the field. Only a disk mount point that is not UTF-8
 * makes to_json fail, so a report holding such a disk yields no JSON at all.
 */
#include "commands/system_report.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/errors.hpp"
#include "common/utf8.hpp"

namespace corlumo {

OrderedJson f32_json(float value) {
  // NaN and both infinities become JSON null, since JSON has no number form for them.
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back as this float, carried as the double
  // nearest to that text: to_json_text's shortest form of that double is the
  // same text. Both conversions ignore the C locale, whose decimal separator
  // may be a comma once the shell has set the user's locale.
  char buf[64];
  // For 0.1f, to_chars writes "0.1" and from_chars gives the double 0.1, not the
  // 0.10000000149011612 that widening the float would give, so the dump writes 0.1.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double nearest = 0;
  std::from_chars(buf, res.ptr, nearest);
  return nearest;
}

// A text that is absent and one that is not UTF-8 both come out as null, so the page cannot tell
// the two apart.
static OrderedJson opt_text(const std::optional<std::string>& s) {
  if (!s || !utf8::is_valid(*s)) return nullptr;
  return *s;
}

// A processor's vendor or brand: empty when it is not UTF-8.
static std::string utf8_or_empty(const std::string& s) { return utf8::is_valid(s) ? s : std::string(); }

Result<OrderedJson> to_json(const SystemReport& r) {
  OrderedJson j = OrderedJson::object();
  j["hostname"] = opt_text(r.hostname);
  j["kernel_version"] = opt_text(r.kernel_version);
  j["os_version"] = opt_text(r.os_version);
  j["name"] = opt_text(r.name);
  j["total_memory"] = r.total_memory;
  j["used_memory"] = r.used_memory;
  j["total_swap"] = r.total_swap;
  j["used_swap"] = r.used_swap;

  OrderedJson cpus = OrderedJson::array();
  for (const auto& c : r.cpus) {
    OrderedJson o = OrderedJson::object();
    // Invalid bytes in a CPU name become U+FFFD instead of failing the report.
    o["name"] = utf8::lossy(c.name);
    o["frequency"] = c.frequency;
    o["cpu_usage"] = f32_json(c.cpu_usage);
    o["vendor_id"] = utf8_or_empty(c.vendor_id);
    o["brand"] = utf8_or_empty(c.brand);
    cpus.push_back(std::move(o));
  }
  j["cpus"] = std::move(cpus);
  // Counted from the same vector that fills the cpus array, so it equals that array's length.
  j["cpu_count"] = static_cast<std::uint64_t>(r.cpus.size());

  OrderedJson disks = OrderedJson::array();
  for (const auto& d : r.disks) {
    // The mount point is written byte for byte, so it must already be valid UTF-8; one bad path
    // fails the whole report.
    if (!utf8::is_valid(d.mount_point))
      return Result<OrderedJson>::failure(errors::json_error("path contains invalid UTF-8 characters"));
    OrderedJson o = OrderedJson::object();
    switch (d.kind) {
      case DiskKind::HDD: o["kind"] = "HDD"; break;
      case DiskKind::SSD: o["kind"] = "SSD"; break;
      // An unknown kind keeps its code, e.g. {"Unknown": -1} for a DiskInfo left at its default.
      case DiskKind::Unknown: o["kind"] = OrderedJson{{"Unknown", d.unknown_code}}; break;
    }
    o["name"] = utf8::lossy(d.name);
    o["file_system"] = utf8::lossy(d.file_system);
    o["mount_point"] = d.mount_point;
    o["total_space"] = d.total_space;
    o["available_space"] = d.available_space;
    o["is_removable"] = d.is_removable;
    disks.push_back(std::move(o));
  }
  j["disks"] = std::move(disks);

  OrderedJson nets = OrderedJson::array();
  for (const auto& n : r.networks) {
    OrderedJson o = OrderedJson::object();
    o["interface_name"] = utf8::lossy(n.interface_name);
    // The per-interval counters are written as 0 in every entry; only the totals carry readings.
    o["received"] = 0;
    o["total_received"] = n.total_received;
    o["transmitted"] = 0;
    o["total_transmitted"] = n.total_transmitted;
    o["packets_received"] = 0;
    o["total_packets_received"] = n.total_packets_received;
    o["packets_transmitted"] = 0;
    o["total_packets_transmitted"] = n.total_packets_transmitted;
    o["errors_on_received"] = 0;
    o["total_errors_on_received"] = n.total_errors_on_received;
    o["errors_on_transmitted"] = 0;
    o["total_errors_on_transmitted"] = n.total_errors_on_transmitted;
    OrderedJson mac = OrderedJson::array();
    // 18 bytes hold six two-digit hex pairs, five colons and the terminating NUL; bytes 0x00 0x1a
    // ... print as "00:1a:...".
    char text[18];
    const auto& m = n.mac_address;
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    // The same six bytes also go out as plain numbers 0..255.
    for (auto b : m) mac.push_back(b);
    o["mac_address"] = std::move(mac);
    o["mac_address_str"] = text;
    nets.push_back(std::move(o));
  }
  j["networks"] = std::move(nets);

  OrderedJson comps = OrderedJson::array();
  for (const auto& c : r.components) {
    OrderedJson o = OrderedJson::object();
    o["temperature"] = f32_json(c.temperature);
    o["max"] = f32_json(c.max);
    // An absent critical value becomes null; a present one that is not finite also becomes null
    // through f32_json.
    o["critical"] = c.critical ? f32_json(*c.critical) : OrderedJson(nullptr);
    o["label"] = utf8::lossy(c.label);
    comps.push_back(std::move(o));
  }
  j["components"] = std::move(comps);
  // Processes and batteries are written as empty arrays in every report.
  j["processes"] = OrderedJson::array();
  j["batteries"] = OrderedJson::array();
  return j;
}

}  // namespace corlumo

namespace corlumo {

SystemReport collect_system_report() {
  SystemReport r;
  r.hostname = sysinfo::host_name();
  r.kernel_version = sysinfo::kernel_release();
  r.os_version = sysinfo::os_product_version();
  r.name = sysinfo::os_type();
  // When the OS type cannot be read, the name falls back to "Darwin", so an unreadable type still
  // yields a name.
  if (!r.name) r.name = "Darwin";
  // Each figure comes from its own fresh reading of the memory counters.
  r.total_memory = sysinfo::memory().total_memory;
  r.used_memory = sysinfo::memory().used_memory;
  r.total_swap = sysinfo::memory().total_swap;
  r.used_swap = sysinfo::memory().used_swap;
  r.cpus = sysinfo::cpus();
  r.disks = sysinfo::disks();
  r.networks = sysinfo::networks();
  r.components = sysinfo::components();
  return r;
}

}  // namespace corlumo
