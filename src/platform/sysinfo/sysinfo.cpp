/*
 * Reads the machine's state from /proc, /sys, uname, gethostname, statvfs and getifaddrs, and
 * builds the records declared in sysinfo.hpp afresh on every call. Small helpers read a whole file
 * and parse a trimmed integer from it, and each public reader falls back to an empty list, zero or
 * nullopt when its source cannot be read. disks() walks the mount table, filters each entry
 * through is_listed_volume, sizes it with statvfs and classifies its device through
 * describe_device. components_in() walks a hwmon tree in sorted order and gives every sensor the
 * first processor-package reading as its critical value.
 */
#include "platform/sysinfo/sysinfo.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace corlumo::sysinfo {
namespace fs = std::filesystem;
namespace {

// Takes the whole file as bytes. It gives nullopt when the file cannot be opened or the stream
// reports a hard error, so a failed read is not passed on as content.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

std::string trim(std::string s) {
  // NUL bytes are trimmed like white space, so a value padded with '\0' still parses.
  auto not_space = [](unsigned char c) { return !std::isspace(c) && c != '\0'; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Parses a decimal number at the start of the trimmed text and ignores whatever follows it. Text
// with no leading digit gives nullopt, and so does "-5", because the type is unsigned.
std::optional<std::uint64_t> read_u64(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr == t.data()) return std::nullopt;
  return v;
}

// The signed variant, so that a negative reading such as "-5000" still parses.
std::optional<std::int64_t> read_i64(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr == t.data()) return std::nullopt;
  return v;
}

// Turns an empty value into nullopt, so callers see "unknown" rather than "".
std::optional<std::string> nonempty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string> host_name() {
  char buf[256] = {};
  // One byte less than the buffer is passed, so the zeroed last byte terminates the string even
  // when a long name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return nonempty(buf);
}

std::optional<std::string> kernel_release() {
  utsname u;
  if (::uname(&u) != 0) return std::nullopt;
  return nonempty(u.release);
}

std::optional<std::string> os_type() {
  utsname u;
  if (::uname(&u) != 0) return std::nullopt;
  return nonempty(u.sysname);
}

std::optional<std::string> os_release_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A line counts only when KEY is followed directly by "=", so asking for "VERSION" never
    // matches "VERSION_ID=...". The first match wins, and a key with nothing after "=" gives "",
    // not nullopt.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = trim(line.substr(key.size() + 1));
    // Quotes are removed only when both ends carry the same quote character: 'x' becomes x, while
    // "x' stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> os_product_version() {
  // /etc/os-release is tried first, and /usr/lib/os-release only when the first cannot be read.
  auto text = read_file("/etc/os-release");
  if (!text) text = read_file("/usr/lib/os-release");
  if (!text) return std::nullopt;
  return os_release_value(*text, "VERSION_ID");
}

Memory memory() {
  Memory m;
  auto text = read_file("/proc/meminfo");
  if (!text) return m;
  std::map<std::string, std::uint64_t> kib;
  std::istringstream in(*text);
  std::string key;
  std::uint64_t value;
  std::string rest;
  // Each line reads "Key: value kB". The unit is thrown away, and parsing stops at the first line
  // whose second field is not a number.
  while (in >> key >> value) {
    std::getline(in, rest);
    if (!key.empty() && key.back() == ':') key.pop_back();
    kib[key] = value;
  }
  // Values are in KiB and are turned into bytes here; a missing key counts as 0.
  auto get = [&](const char* k) { return kib.count(k) ? kib[k] * 1024 : 0; };
  m.total_memory = get("MemTotal");
  // MemFree stands in when MemAvailable is absent. Used memory is total minus available, floored
  // at 0.
  std::uint64_t available = kib.count("MemAvailable") ? get("MemAvailable") : get("MemFree");
  m.used_memory = m.total_memory > available ? m.total_memory - available : 0;
  m.total_swap = get("SwapTotal");
  std::uint64_t swap_free = get("SwapFree");
  m.used_swap = m.total_swap > swap_free ? m.total_swap - swap_free : 0;
  return m;
}

std::vector<CpuInfo> cpus() {
  std::vector<CpuInfo> out;
  auto stat = read_file("/proc/stat");
  if (!stat) return out;

  // One sample of the counters since boot: the busy share of each processor.
  std::vector<float> usage;
  std::istringstream in(*stat);
  std::string line;
  while (std::getline(in, line)) {
    // Only numbered lines such as "cpu0" count; the aggregate "cpu " line is skipped because its
    // fourth character is a space.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    std::vector<std::uint64_t> v;
    std::uint64_t x;
    while (fields >> x) v.push_back(x);
    // A line with fewer than eight counters is padded with zeros, so the indexes below stay in
    // range.
    v.resize(std::max<std::size_t>(v.size(), 8), 0);
    // user nice system idle iowait irq softirq steal (guest is inside user)
    std::uint64_t idle = v[3] + v[4];
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < 8; ++i) total += v[i];
    // A line whose counters are all zero reports 0% instead of dividing by zero.
    usage.push_back(total ? static_cast<float>(static_cast<double>(total - idle) * 100.0 / static_cast<double>(total))
                          : 0.0f);
  }

  std::string vendor, brand;
  double cpuinfo_mhz = 0;
  if (auto info = read_file("/proc/cpuinfo")) {
    std::istringstream ci(*info);
    while (std::getline(ci, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = trim(line.substr(0, colon)), val = trim(line.substr(colon + 1));
      // Only the first value of each key is kept, and that value is then given to every processor.
      if (k == "vendor_id" && vendor.empty()) vendor = val;
      else if (k == "model name" && brand.empty()) brand = val;
      else if (k == "cpu MHz" && cpuinfo_mhz == 0) cpuinfo_mhz = std::atof(val.c_str());
    }
  }
  std::uint64_t mhz = 0;
  // The cpufreq maximum of cpu0 comes in kHz: 3600000 gives 3600 MHz. Without it, the "cpu MHz" of
  // /proc/cpuinfo is truncated; a value that is zero, negative or not finite leaves 0.
  if (auto khz = read_u64("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
    mhz = *khz / 1000;
  } else if (cpuinfo_mhz > 0 && std::isfinite(cpuinfo_mhz)) {
    mhz = static_cast<std::uint64_t>(cpuinfo_mhz);
  }

  for (std::size_t i = 0; i < usage.size(); ++i) {
    CpuInfo c;
    // Names count the /proc/stat lines from 1, in the order they appear, not the number in each
    // line's label.
    c.name = std::to_string(i + 1);
    c.frequency = mhz;
    c.cpu_usage = usage[i];
    c.vendor_id = vendor;
    c.brand = brand;
    out.push_back(std::move(c));
  }
  return out;
}

// Mount fields write some bytes as a backslash and three octal digits: "\040" is 0*64+4*8+0 = 32,
// a space. A value above 255, such as "\777" = 511, stays as the literal text.
std::string unescape_mount_field(const std::string& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && std::isdigit(static_cast<unsigned char>(f[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(f[i + 2])) && std::isdigit(static_cast<unsigned char>(f[i + 3]))) {
      int v = (f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0');
      if (v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

bool is_listed_volume(const std::string& fs_type, const std::string& source, const std::string& mount_point) {
  // The root mount is always listed, whatever its type.
  if (mount_point == "/") return true;
  static const std::set<std::string> network = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p", "ceph", "glusterfs", "lustre",
      "gfs2", "ocfs2", "davfs", "fuse.sshfs", "fuse.s3fs", "fuse.rclone", "fuse.davfs2", "sshfs"};
  // Network file systems are rejected before the list of local types is consulted.
  if (network.count(fs_type)) return false;
  static const std::set<std::string> local = {
      "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",
      "f2fs", "jfs", "reiserfs", "zfs", "hfs", "hfsplus", "apfs", "iso9660", "udf", "bcachefs", "nilfs2"};
  if (!local.count(fs_type)) return false;  // pseudo and virtual file systems
  // A browsable volume is a folder (a bind-mounted file is not), and lies
  // outside the system's own trees.
  for (const char* hidden : {"/proc", "/sys", "/dev", "/run"}) {
    std::string h(hidden);
    // Both the tree itself and anything under it are rejected, so "/dev" and "/dev/shm" are
    // excluded but "/devices" is not.
    if (mount_point == h || mount_point.rfind(h + "/", 0) == 0) return false;
  }
  (void)source;
  struct stat st;
  // stat follows the mount point; a failure or anything that is not a directory leaves the volume
  // unlisted.
  return ::stat(mount_point.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Fills the kind and removability of a volume from its block device.
// `mount_dev` is the "major:minor" of the mount table, used when the device
// node itself cannot be looked at (as with "/dev/root").
void describe_device(const std::string& source, const std::string& mount_dev, DiskInfo& d) {
  // These defaults stay whenever any step below gives up.
  d.kind = DiskKind::Unknown;
  d.unknown_code = -1;
  d.is_removable = true;  // unless the system marks it internal
  if (source.rfind("/dev/", 0) != 0) return;
  std::string numbers = mount_dev;
  struct stat st;
  // The device node's own numbers take precedence over the mount table's "major:minor" when the
  // node is a block device.
  if (::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
    numbers = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::error_code ec;
  fs::path dev = fs::canonical(fs::path("/sys/dev/block") / numbers, ec);
  if (ec || numbers.empty()) return;
  // A partition's characteristics are those of its disk.
  fs::path disk = fs::exists(dev / "partition", ec) ? dev.parent_path() : dev;
  auto rotational = read_u64(disk / "queue" / "rotational");
  // Without a rotational flag, the kind stays Unknown and the volume stays removable.
  if (!rotational) return;
  d.kind = *rotational == 0 ? DiskKind::SSD : DiskKind::HDD;
  // A missing removable flag counts as internal.
  d.is_removable = read_u64(disk / "removable").value_or(0) != 0;
}

}  // namespace

std::vector<DiskInfo> disks() {
  std::vector<DiskInfo> out;
  auto table = read_file("/proc/self/mountinfo");
  if (!table) return out;
  std::istringstream in(*table);
  std::string line;
  std::map<std::string, std::size_t> at;  // mount point -> index in out
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> pre;
    std::string tok;
    while (f >> tok && tok != "-") pre.push_back(tok);
    std::string fs_type, source;
    // Lines with fewer than five leading fields, or without a type and source, are skipped.
    if (pre.size() < 5 || !(f >> fs_type >> source)) continue;
    std::string mount_point = unescape_mount_field(pre[4]);
    source = unescape_mount_field(source);
    fs_type = unescape_mount_field(fs_type);
    if (!is_listed_volume(fs_type, source, mount_point)) continue;
    struct statvfs sv;
    // A mount that statvfs cannot query is left out.
    if (::statvfs(mount_point.c_str(), &sv) != 0) continue;
    DiskInfo d;
    d.name = source;
    d.file_system = fs_type;
    d.mount_point = mount_point;
    // Sizes are block counts times fragment size, so 1000 blocks of 4096 bytes give 4096000.
    // Available space uses f_bavail, the blocks open to unprivileged users.
    d.total_space = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
    d.available_space = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    describe_device(source, pre[2], d);
    // A later mount over the same place hides the earlier one: the entry
    // keeps its place and takes the visible volume's values.
    if (auto it = at.find(d.mount_point); it != at.end()) {
      out[it->second] = std::move(d);
    } else {
      at.emplace(d.mount_point, out.size());
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<NetworkInfo> networks() {
  std::vector<NetworkInfo> out;
  ifaddrs* list = nullptr;
  // A getifaddrs failure yields an empty list.
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, NetworkInfo> by_name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs gives one entry per address. Entries are merged by name, so each interface
    // appears once, and the map sorts the interfaces by name.
    auto& n = by_name[a->ifa_name];
    n.interface_name = a->ifa_name;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Only 6-byte hardware addresses are copied; any other length leaves the MAC as zeros.
      if (ll->sll_halen == 6) std::memcpy(n.mac_address.data(), ll->sll_addr, 6);
    }
  }
  ::freeifaddrs(list);
  for (auto& [name, n] : by_name) {
    fs::path stats = fs::path("/sys/class/net") / name / "statistics";
    // A counter that cannot be read counts as 0.
    n.total_received = read_u64(stats / "rx_bytes").value_or(0);
    n.total_transmitted = read_u64(stats / "tx_bytes").value_or(0);
    n.total_packets_received = read_u64(stats / "rx_packets").value_or(0);
    n.total_packets_transmitted = read_u64(stats / "tx_packets").value_or(0);
    n.total_errors_on_received = read_u64(stats / "rx_errors").value_or(0);
    n.total_errors_on_transmitted = read_u64(stats / "tx_errors").value_or(0);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<ComponentInfo> components() { return components_in("/sys/class/hwmon"); }

std::vector<ComponentInfo> components_in(const std::filesystem::path& hwmon_root) {
  std::vector<ComponentInfo> out;
  std::error_code ec;
  std::vector<fs::path> chips;
  for (fs::directory_iterator it(hwmon_root, ec), end; !ec && it != end; it.increment(ec))
    chips.push_back(it->path());
  // Chips and their inputs are sorted so that the output order, and which package reading counts
  // as "die", stay the same from call to call.
  std::sort(chips.begin(), chips.end());
  std::optional<float> die;
  for (const auto& chip : chips) {
    std::string chip_name = trim(read_file(chip / "name").value_or(""));
    std::vector<std::string> inputs;
    for (fs::directory_iterator it(chip, ec), end; !ec && it != end; it.increment(ec)) {
      std::string f = it->path().filename().string();
      // Only names like "temp1_input" count: the size check ensures at least one character sits
      // between "temp" and "_input".
      if (f.rfind("temp", 0) == 0 && f.size() > 10 && f.compare(f.size() - 6, 6, "_input") == 0) inputs.push_back(f);
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
      // An input that does not parse as an integer is skipped. Readings are millidegrees, so 45000
      // gives 45.0.
      auto milli = read_i64(chip / input);
      if (!milli) continue;
      std::string stem = input.substr(0, input.size() - 6);
      std::string label = trim(read_file(chip / (stem + "_label")).value_or(""));
      ComponentInfo c;
      c.temperature = static_cast<float>(static_cast<double>(*milli) / 1000.0);
      // A single reading is taken, so max equals the current temperature.
      c.max = c.temperature;
      // The chip name and the sensor label are joined with a space; either one stands alone when
      // the other is empty.
      c.label = chip_name.empty() ? label : (label.empty() ? chip_name : chip_name + " " + label);
      // The processor package (die) reading stands for every sensor's
      // critical value.
      if (!die && (label.rfind("Package id", 0) == 0 || label == "Tdie" || label == "Tctl")) die = c.temperature;
      out.push_back(std::move(c));
    }
  }
  // Every entry, including those of other chips, gets the same value; it stays nullopt when no
  // package sensor was found.
  for (auto& c : out) c.critical = die;
  return out;
}

}  // namespace corlumo::sysinfo
