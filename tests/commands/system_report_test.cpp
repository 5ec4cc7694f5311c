/*
 * Checks the JSON system report. On the running Linux host it tests the report's key order and the
 * range of its values. It tests that 32-bit floats are written with the float's own shortest
 * digits and a decimal point under any locale. It tests how NaN, infinity and text that is not
 * UTF-8 are written: as null, as an empty string, as a replacement character, or as a failed
 * conversion. The sysinfo helpers are also tested on their own: unescaping mount fields, the rule
 * for which volumes are listed, os-release parsing, and reading temperature sensors from a folder
 * tree laid out like hwmon.
 */
#include "commands/system_report.hpp"

#include <charconv>
#include <clocale>
#include <cstring>

#include "commands/decode.hpp"
#include "platform/process/process.hpp"
#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

namespace {

// Keys in the order the text has them (Json sorts its keys; ordered_json
// keeps them as read).
std::vector<std::string> keys_in_order(const OrderedJson& o) {
  // Iterating an OrderedJson object yields its members in the order they were parsed or inserted,
  // so the vector mirrors the text.
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// The exact top-level order expected in the text; an extra, missing or moved key makes the
// comparison fail.
const std::vector<std::string> kReportKeys = {"hostname", "kernel_version", "os_version", "name", "total_memory",
                                              "used_memory", "total_swap", "used_swap", "cpus", "cpu_count", "disks",
                                              "networks", "components", "processes", "batteries"};
const std::vector<std::string> kCpuKeys = {"name", "frequency", "cpu_usage", "vendor_id", "brand"};
const std::vector<std::string> kDiskKeys = {"kind", "name", "file_system", "mount_point", "total_space",
                                            "available_space", "is_removable"};
// Each counter comes in two forms, a bare one and a total_ one; in a single report the bare ones
// are expected to be zero (see the loop over networks).
const std::vector<std::string> kNetKeys = {
    "interface_name", "received", "total_received", "transmitted", "total_transmitted", "packets_received",
    "total_packets_received", "packets_transmitted", "total_packets_transmitted", "errors_on_received",
    "total_errors_on_received", "errors_on_transmitted", "total_errors_on_transmitted", "mac_address",
    "mac_address_str"};
const std::vector<std::string> kComponentKeys = {"temperature", "max", "critical", "label"};

}  // namespace

TEST(SystemReport, OnThisMachine) {
  // The command takes an empty byte payload and answers with the whole report as JSON text.
  Answer a = call("get_system_info", bytes());
  ASSERT_TRUE(a.ok) << a.text;

  // Parsed as OrderedJson rather than Json so that keys_in_order sees the order of the text, not a
  // sorted one.
  OrderedJson r = OrderedJson::parse(a.text);
  // Compact: writing the parsed value again gives the same text.
  EXPECT_EQ(to_json_text(r).value(), a.text);
  EXPECT_EQ(keys_in_order(r), kReportKeys);

  EXPECT_TRUE(r["hostname"].is_string());
  EXPECT_TRUE(r["kernel_version"].is_string());
  // The test assumes a Linux host.
  EXPECT_EQ(r["name"], "Linux");
  // Both string and null are allowed for the OS version.
  EXPECT_TRUE(r["os_version"].is_string() || r["os_version"].is_null());
  EXPECT_GT(r["total_memory"].get<std::uint64_t>(), 0u);
  // Used values are bounded by the totals; total swap may be zero, in which case used swap must be
  // zero too.
  EXPECT_LE(r["used_memory"].get<std::uint64_t>(), r["total_memory"].get<std::uint64_t>());
  EXPECT_LE(r["used_swap"].get<std::uint64_t>(), r["total_swap"].get<std::uint64_t>());

  ASSERT_FALSE(r["cpus"].empty());
  // cpu_count is not counted separately: it must equal the number of entries in cpus.
  EXPECT_EQ(r["cpu_count"].get<std::size_t>(), r["cpus"].size());
  for (std::size_t i = 0; i < r["cpus"].size(); ++i) {
    const auto& c = r["cpus"][i];
    EXPECT_EQ(keys_in_order(c), kCpuKeys);
    // CPU names are one-based indices as text: the first entry is "1", the second "2".
    EXPECT_EQ(c["name"], std::to_string(i + 1));
    // A null usage is allowed; the unit test below shows a NaN usage is written as null.
    EXPECT_TRUE(c["cpu_usage"].is_number() || c["cpu_usage"].is_null());
    // Every CPU must report the same frequency as the first one.
    EXPECT_EQ(c["frequency"], r["cpus"][0]["frequency"]);
  }

  // Set once any listed disk is mounted at "/", which the volume rules always list.
  bool root = false;
  for (const auto& d : r["disks"]) {
    EXPECT_EQ(keys_in_order(d), kDiskKeys);
    const OrderedJson unknown = {{"Unknown", -1}};
    // The kind is one of two strings, or the object {"Unknown": -1} when it cannot be told.
    EXPECT_TRUE(d["kind"] == "SSD" || d["kind"] == "HDD" || d["kind"] == unknown) << d["kind"];
    // Pseudo and network file systems must be filtered out by the volume rules tested below.
    EXPECT_NE(d["file_system"], "proc");
    EXPECT_NE(d["file_system"], "nfs");
    EXPECT_LE(d["available_space"].get<std::uint64_t>(), d["total_space"].get<std::uint64_t>());
    if (d["mount_point"] == "/") root = true;
  }
  // The dump of all disks is printed only when the root is missing.
  EXPECT_TRUE(root) << r["disks"].dump();

  for (const auto& n : r["networks"]) {
    EXPECT_EQ(keys_in_order(n), kNetKeys);
    // The six bare counters must all be zero, while the total_ counters carry the counts.
    for (const char* zero : {"received", "transmitted", "packets_received", "packets_transmitted",
                             "errors_on_received", "errors_on_transmitted"})
      EXPECT_EQ(n[zero], 0) << zero;
    ASSERT_EQ(n["mac_address"].size(), 6u);
    // 17 characters of "xx:xx:xx:xx:xx:xx" plus the terminating NUL.
    char text[18];
    const auto& m = n["mac_address"];
    // The string form must be the six numbers as lowercase two-digit hex joined by colons, for
    // example 0, 26, 43, 255, 1, 2 gives "00:1a:2b:ff:01:02".
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0].get<int>(), m[1].get<int>(), m[2].get<int>(),
                  m[3].get<int>(), m[4].get<int>(), m[5].get<int>());
    EXPECT_EQ(n["mac_address_str"], text);
    // The loopback interface has always carried some traffic on a running host, so its total
    // packet count is above zero.
    if (n["interface_name"] == "lo") {
      EXPECT_GT(n["total_packets_received"].get<std::uint64_t>(), 0u);
    }
  }
  for (const auto& c : r["components"]) EXPECT_EQ(keys_in_order(c), kComponentKeys);
  // The report always writes processes and batteries as empty arrays.
  EXPECT_EQ(r["processes"], OrderedJson::array());
  EXPECT_EQ(r["batteries"], OrderedJson::array());

  // The function that the crash report calls gives the same shape.
  auto again = to_json(collect_system_report());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(keys_in_order(again.value()), kReportKeys);
}

TEST(SystemReport, FloatsAndUnknownValues) {
  struct Case {
    float value;
    const char* text;
  };
  // Each float is written with the shortest digits that read back as that float. For example, 1/3
  // gives the eight digits "0.33333334", integral values keep ".0", and small values use a signed
  // two-digit exponent ("1e-07").
  const Case cases[] = {{0.1f, "0.1"},    {45.0f, "45.0"},   {-3.25f, "-3.25"},  {1.0f / 3.0f, "0.33333334"},
                        {62.5f, "62.5"},  {100.0f, "100.0"}, {1e-7f, "1e-07"},   {16777216.0f, "16777216.0"},
                        {0.3f, "0.3"},    {37.8f, "37.8"}};
  for (const auto& c : cases) {
    std::string t = to_json_text(f32_json(c.value)).value();
    EXPECT_EQ(t, c.text) << c.value;
    // The text reads back as the same 32-bit value.
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), c.value) << t;
  }
  // Values whose nearest double has a longer shortest form of its own than
  // the float's text would let the general double writer add digits.
  EXPECT_EQ(to_json_text(f32_json(1.0000637f)).value(), "1.0000637");
  EXPECT_EQ(to_json_text(f32_json(-1.1872045e20f)).value(), "-1.1872045e+20");
  // Across the range: the text reads back as the value and has exactly the
  // float's shortest digits.
  auto digits_of = [](std::string t) {
    t = t.substr(0, t.find('e'));
    std::string d;
    for (char ch : t)
      if (ch >= '0' && ch <= '9') d.push_back(ch);
    // When d holds only zeros, find_first_not_of gives npos and min clamps it to d.size(), which
    // erases the whole string.
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    while (!d.empty() && d.back() == '0') d.pop_back();
    return d;
  };
  int wrong = 0;
  // Steps through the positive finite float bit patterns 4,099 at a time, up to but not including
  // the infinity pattern: about 522 thousand values, each also tested with its sign flipped.
  for (std::uint32_t bits = 0; bits < 0x7f800000u; bits += 4099) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    for (float x : {v, -v}) {
      std::string t = to_json_text(f32_json(x)).value();
      char shortest[64];
      // std::to_chars with no format writes the shortest text that reads back to x; this is the
      // reference for the digits.
      auto end = std::to_chars(shortest, shortest + sizeof shortest, x).ptr;
      float back = 0;
      std::from_chars(t.data(), t.data() + t.size(), back);
      if (back != x || digits_of(t) != digits_of(std::string(shortest, end))) {
        // Every mismatch is counted, but only the first five are printed, to keep the output
        // readable.
        if (++wrong <= 5) ADD_FAILURE() << t << " for " << std::string(shortest, end);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // NaN and both infinities have no JSON number, so f32_json gives null for them.
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(f32_json(-std::numeric_limits<float>::infinity()).is_null());

  // A report built by hand, with only the fields the test needs; the unset strings are expected to
  // come out as null.
  SystemReport r;
  // A NaN usage must be written as null, as the second search below checks.
  r.cpus.push_back({"1", 2400, std::numeric_limits<float>::quiet_NaN(), "V", "B"});
  r.cpus.push_back({"2", 2400, 0.5f, "V\xff", "\xc3("});  // not UTF-8: empty
  DiskInfo d;
  // An invalid byte in a disk name is replaced by U+FFFD (bytes EF BF BD) instead of failing the
  // report.
  d.name = "/dev/x\xff";
  d.file_system = "ext4";
  // The quotes must appear escaped in the JSON text.
  d.mount_point = "/mnt/a \"b\"";
  r.disks.push_back(d);
  ComponentInfo c;
  c.temperature = 0.1f;
  // critical is left unset and must be written as null.
  c.max = 0.1f;
  c.label = "t";
  r.components.push_back(c);
  // An invalid hostname is written as null, like the string fields that were never set.
  r.hostname = std::string("bad\xfe");
  auto j = to_json(r);
  ASSERT_TRUE(j.ok()) << j.error();
  std::string text = to_json_text(j.value()).value();
  EXPECT_NE(text.find(R"("hostname":null,"kernel_version":null,"os_version":null,"name":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"name":"1","frequency":2400,"cpu_usage":null,"vendor_id":"V","brand":"B"})"), std::string::npos);
  EXPECT_NE(text.find(R"({"kind":{"Unknown":-1},"name":"/dev/x)" "\xef\xbf\xbd" R"(","file_system":"ext4","mount_point":"/mnt/a \"b\"")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"temperature":0.1,"max":0.1,"critical":null,"label":"t"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"name":"2","frequency":2400,"cpu_usage":0.5,"vendor_id":"","brand":""})"), std::string::npos)
      << text;
  // cpu_count is derived from the two entries pushed above; no field sets it.
  EXPECT_NE(text.find(R"("cpu_count":2,)"), std::string::npos);

  // A mount point that is not UTF-8 cannot be written.
  r.disks[0].mount_point = "/mnt/\xff";
  auto bad = to_json(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "JSON error: path contains invalid UTF-8 characters");
}

TEST(SystemReport, VolumeRules) {
  // Mount fields use three-digit octal escapes: \040 is a space, \011 a tab and \134 a backslash.
  EXPECT_EQ(sysinfo::unescape_mount_field("/mnt/my\\040disk\\011tab\\134x"), "/mnt/my disk\ttab\\x");
  // An escape with only two digits is not one and is kept as it stands.
  EXPECT_EQ(sysinfo::unescape_mount_field("/a\\04"), "/a\\04");
  TempDir t;
  const std::string dir = t.path().string();
  // A regular file serves as the mount point of a bind-mounted file, which must not be listed.
  write_file(t / "file", "");
  struct Case {
    std::string fs_type, source, mount_point;
    bool listed;
  };
  // Only local block-device file systems mounted on an existing folder are listed. Network, FUSE,
  // pseudo and tmpfs file systems are not, nor is anything under /proc. The root is listed
  // whatever its type.
  const Case cases[] = {
      {"overlay", "overlay", "/", true},  // the root is always there
      {"ext4", "/dev/sda1", dir, true},
      {"btrfs", "/dev/nvme0n1p2", dir, true},
      {"vfat", "/dev/sdb1", dir, true},
      {"ext4", "/dev/sda1", (t / "file").string(), false},  // a bind-mounted file
      {"nfs", "server:/export", dir, false},
      {"nfs4", "server:/export", dir, false},
      {"cifs", "//server/share", dir, false},
      {"fuse.sshfs", "me@host:", dir, false},
      {"proc", "proc", dir, false},
      {"sysfs", "sysfs", dir, false},
      {"tmpfs", "tmpfs", dir, false},
      {"cgroup2", "cgroup2", dir, false},
      {"ext4", "/dev/sda1", "/proc/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sysinfo::is_listed_volume(c.fs_type, c.source, c.mount_point), c.listed) << c.fs_type << " " << c.mount_point;
  }
  // Quotes around a value are stripped, an unquoted value is taken as it stands, and VERSION does
  // not count as a match for VERSION_ID.
  EXPECT_EQ(sysinfo::os_release_value("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "VERSION_ID"), "12");
  EXPECT_EQ(sysinfo::os_release_value("VERSION_ID=22.04\n", "VERSION_ID"), "22.04");
  EXPECT_EQ(sysinfo::os_release_value("VERSION=\"12\"\n", "VERSION_ID"), std::nullopt);
}

TEST(SystemReport, TemperatureSensors) {
  TempDir t;
  // Makes one sensor folder under the temporary root; an empty name writes no name file.
  auto chip = [&](const std::string& dir, const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    fs::create_directories(t / dir);
    if (!name.empty()) write_file(t / dir / "name", name + "\n");
    for (const auto& [f, v] : files) write_file(t / dir / f, v);
  };
  chip("hwmon0", "coretemp",
       {{"temp1_input", "61000\n"}, {"temp1_label", "Package id 0\n"}, {"temp2_input", "55500\n"}, {"temp2_label", "Core 0\n"}});
  // In this chip, temp1 is a negative reading, temp3 cannot be parsed, and temp9 has a max but no
  // input, so only temp1 becomes a sensor.
  chip("hwmon1", "nvme", {{"temp1_input", "-2500\n"}, {"temp3_input", "garbage\n"}, {"temp9_max", "80000\n"}});
  // A chip with no name file and an input with no trailing newline.
  chip("hwmon2", "", {{"temp1_input", "40000"}});

  auto list = sysinfo::components_in(t.path());
  // Four sensors: two from coretemp, the readable nvme one, and the one from the unnamed chip.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].label, "coretemp Package id 0");
  // Readings are in thousandths of a degree: 61000 becomes 61.0 and -2500 becomes -2.5.
  EXPECT_EQ(list[0].temperature, 61.0f);
  EXPECT_EQ(list[1].label, "coretemp Core 0");
  EXPECT_EQ(list[1].temperature, 55.5f);
  EXPECT_EQ(list[2].label, "nvme");  // no label of its own; the unreadable temp3 is left out
  EXPECT_EQ(list[2].temperature, -2.5f);
  // With no chip name and no label of its own, the label is empty.
  EXPECT_EQ(list[3].label, "");
  for (const auto& c : list) {
    EXPECT_EQ(c.max, c.temperature);  // a fresh state: the highest reading is this one
    EXPECT_EQ(c.critical, 61.0f);     // the processor package, the same for every sensor
  }

  // Without a package reading every critical value is null; without sensors
  // the list is empty.
  fs::remove_all(t / "hwmon0");
  // Only the nvme sensor and the unnamed sensor are left.
  list = sysinfo::components_in(t.path());
  ASSERT_EQ(list.size(), 2u);
  SystemReport r;
  r.components = list;
  auto j = to_json(r);
  ASSERT_TRUE(j.ok());
  for (const auto& c : j.value()["components"]) EXPECT_TRUE(c["critical"].is_null());
  // A folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(sysinfo::components_in(t / "none").empty());
}

// The shell sets the user's locale, whose decimal separator may be a comma;
// the report's numbers keep their point.
TEST(SystemReport, FloatsUnderACommaLocale) {
  std::string a, b, c;
  {
    // The guard sets LC_NUMERIC for this block only; the test is skipped when the German locale is
    // not installed.
    ScopedGermanLocale german(LC_NUMERIC);
    if (!german.unavailable().empty()) GTEST_SKIP() << german.unavailable();
    // Confirms the locale really uses a comma before relying on it.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    // All three texts are made while the comma locale is active; they are compared after the
    // locale is restored, so a failure message prints normally.
    a = to_json_text(f32_json(0.1f)).value();
    b = to_json_text(f32_json(37.8f)).value();
    c = to_json_text(f32_json(1e-7f)).value();
  }
  EXPECT_EQ(a, "0.1");
  EXPECT_EQ(b, "37.8");
  EXPECT_EQ(c, "1e-07");
}
