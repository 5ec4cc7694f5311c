// Build-time generator of the compiled-in application manifest.
//
//   manifest-gen --manifest manifest/app.json --grant manifest/grant.json
//                --dist <page build output> --icon <first bundle icon>
//                --identifier <id> --function <name> --out <file.cpp>
//   manifest-gen --assets-only --dist <folder> --function <name> --out <file.cpp>
//
// It compresses every file of the page's build output with Brotli, records
// the script hash of every ".js" file, searches a hash key and displacements
// for the perfect hash of the asset keys, decodes the first bundle icon to
// raw RGBA pixels, and writes one C++ source file. The file contents are
// embedded with the assembler's .incbin from blobs written beside the output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <png.h>

#include "shell/siphash.hpp"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using corlumo::shell::displace;
using corlumo::shell::perfect_hashes;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "manifest-gen: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write " + p.string());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) fail("cannot write " + p.string());
}

// Writes `data` only when it differs, so that unchanged outputs keep their
// time stamps.
void write_if_changed(const fs::path& p, const std::string& data) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str() == data) return;
  }
  write_file(p, data);
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string brotli_compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

struct Table {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> disps;
  std::vector<std::size_t> order;  // order[index] = position in the key list
};

// Hash-and-displace search: buckets of about five keys, the largest bucket
// placed first, each bucket trying displacement pairs until its keys land on
// free indices; a new hash key is drawn when a bucket cannot be placed.
std::optional<Table> try_table(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t buckets_len = (n + 4) / 5;
  std::vector<corlumo::shell::PerfectHashes> hashes;
  for (const auto& k : keys) hashes.push_back(perfect_hashes(hash_key, k));
  std::vector<std::vector<std::size_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
  std::vector<std::size_t> bucket_order(buckets_len);
  for (std::size_t i = 0; i < buckets_len; ++i) bucket_order[i] = i;
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
  Table t;
  t.hash_key = hash_key;
  t.disps.assign(buckets_len, {0, 0});
  std::vector<std::optional<std::size_t>> map(n);
  for (std::size_t b : bucket_order) {
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::size_t> slots;
        bool ok = true;
        for (std::size_t key : buckets[b]) {
          std::size_t idx = displace(hashes[key].f1, hashes[key].f2, d1, d2) % n;
          if (map[idx] || std::find(slots.begin(), slots.end(), idx) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(idx);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < slots.size(); ++j) map[slots[j]] = buckets[b][j];
        t.disps[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  for (auto& m : map) t.order.push_back(*m);
  return t;
}

Table build_table(const std::vector<std::string>& keys) {
  if (keys.empty()) return Table{};
  std::mt19937_64 rng(0x636f726c756d6fULL);  // fixed seed: reproducible builds
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (auto t = try_table(keys, rng())) return *t;
  }
  fail("no perfect hash found");
}

struct Rgba {
  std::string pixels;
  std::uint32_t width = 0, height = 0;
};

Rgba decode_png(const fs::path& p) {
  std::string data = read_file(p);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    fail("cannot decode " + p.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.assign(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    fail("cannot decode " + p.string() + ": " + image.message);
  }
  return out;
}

// Emits the JSON value as a C++ initializer of the struct whose member names
// are the object's keys (in declaration order).
std::string initializer(const ojson& v, int indent) {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  if (v.is_null()) return "{}";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) {
    std::ostringstream ss;
    ss.precision(17);
    ss << v.get<double>();
    std::string s = ss.str();
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>()) + "u";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_string()) return "std::string(" + cpp_string(v.get<std::string>()) + ")";
  if (v.is_array()) {
    std::string out = "{";
    bool first = true;
    for (const auto& e : v) {
      out += first ? "" : ", ";
      out += initializer(e, indent + 2);
      first = false;
    }
    return out + "}";
  }
  std::string out = "{\n";
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string value = initializer(it.value(), indent + 2);
    // Optional records need their type named.
    if (it.key() == "traffic_light_position" && it.value().is_object()) {
      value = "corlumo::shell::LogicalPosition" + value;
    }
    out += pad + "  ." + it.key() + " = " + value + ",\n";
  }
  return out + pad + "}";
}

struct Blob {
  std::string symbol;
  fs::path file;
};

std::string asm_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string emit_blobs(const std::vector<Blob>& blobs) {
  std::string out;
  for (const auto& b : blobs) {
    // The digest makes the source change whenever a blob does, so that the
    // file is compiled again.
    out += "// " + b.symbol + ": sha256 " + sha256_base64(read_file(b.file)) + "\n";
    std::string assembly = ".section .rodata\n.balign 16\n.global " + b.symbol + "\n" + b.symbol +
                           ":\n.incbin \"" + asm_escape(fs::absolute(b.file).string()) +
                           "\"\n.global " + b.symbol + "_end\n" + b.symbol +
                           "_end:\n.byte 0\n.previous\n";
    out += "__asm__(" + cpp_string(assembly) + ");\n";
    out += "extern \"C\" const unsigned char " + b.symbol + "[];\n";
    out += "extern \"C\" const unsigned char " + b.symbol + "_end[];\n";
  }
  return out;
}

std::string blob_span(const std::string& symbol) {
  return "std::span<const std::uint8_t>(" + symbol + ", static_cast<std::size_t>(" + symbol +
         "_end - " + symbol + "))";
}

struct AssetsCode {
  std::vector<Blob> blobs;
  std::string body;  // statements filling `table`
};

AssetsCode asset_table_code(const fs::path& dist, const fs::path& blob_dir, const std::string& prefix) {
  if (!fs::is_directory(dist)) fail("front-end folder " + dist.string() + " is not a folder");
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), dist).generic_string();
    files.emplace_back(key, e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> keys;
  for (auto& f : files) keys.push_back(f.first);
  Table t = build_table(keys);

  AssetsCode code;
  fs::create_directories(blob_dir);
  std::ostringstream body;
  body << "  table.assets.hash_key = " << t.hash_key << "ull;\n";
  body << "  table.assets.displacements = {";
  for (std::size_t i = 0; i < t.disps.size(); ++i) {
    body << (i ? ", " : "") << "{" << t.disps[i].first << "u, " << t.disps[i].second << "u}";
  }
  body << "};\n";
  for (std::size_t index = 0; index < t.order.size(); ++index) {
    const auto& [key, path] = files[t.order[index]];
    std::string data = read_file(path);
    std::string symbol = prefix + "_asset_" + std::to_string(index);
    fs::path blob = blob_dir / (std::to_string(index) + ".br");
    write_if_changed(blob, brotli_compress(data));
    code.blobs.push_back({symbol, blob});
    body << "  table.assets.entries.push_back({" << cpp_string(key) << ", " << blob_span(symbol)
         << "});\n";
  }
  for (const auto& [key, path] : files) {
    if (key.size() >= 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
      body << "  table.global_hashes.push_back({corlumo::shell::ScriptHash::Kind::Script, "
           << cpp_string("'sha256-" + sha256_base64(read_file(path)) + "'") << "});\n";
    }
  }
  code.body = body.str();
  return code;
}

std::string header_includes() {
  return "// Generated by tools/manifest-gen. Do not edit.\n"
         "#include <cstdint>\n#include <span>\n#include <string>\n\n"
         "#include \"shell/manifest.hpp\"\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  bool assets_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--assets-only") {
      assets_only = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[a.substr(2)] = argv[++i];
    } else {
      fail("unexpected argument " + a);
    }
  }
  for (const char* need : {"dist", "function", "out"}) {
    if (!opt.count(need)) fail(std::string("missing --") + need);
  }
  fs::path out = opt["out"];
  fs::path blob_dir = out.string() + ".blobs";
  const std::string fn = opt["function"];
  const std::string prefix = "corlumo_gen_" + fn;

  AssetsCode assets = asset_table_code(opt["dist"], blob_dir, prefix);
  std::string code = header_includes();

  if (assets_only) {
    code += emit_blobs(assets.blobs);
    code += "\ncorlumo::shell::AssetTable " + fn + "() {\n  corlumo::shell::AssetTable table;\n" +
            assets.body + "  return table;\n}\n";
    write_file(out, code);
    return 0;
  }

  for (const char* need : {"manifest", "grant", "icon", "identifier"}) {
    if (!opt.count(need)) fail(std::string("missing --") + need);
  }
  ojson app = ojson::parse(read_file(opt["manifest"]));
  ojson grant = ojson::parse(read_file(opt["grant"]));
  const std::string identifier = opt["identifier"];

  // The icon.
  Rgba icon = decode_png(opt["icon"]);
  fs::path icon_blob = blob_dir / "icon.rgba";
  write_if_changed(icon_blob, icon.pixels);
  std::vector<Blob> blobs = assets.blobs;
  blobs.push_back({prefix + "_icon", icon_blob});

  // The version as a semantic version.
  std::string version = app.at("version");
  unsigned long long major = 0, minor = 0, patch = 0;
  if (std::sscanf(version.c_str(), "%llu.%llu.%llu", &major, &minor, &patch) != 3) {
    fail("version " + version + " is not a semantic version");
  }

  // The grant: the union of the permission sets.
  std::map<std::string, std::vector<std::optional<int>>> commands;
  for (const auto& set : grant.at("permission_sets")) {
    std::string plugin = set.at("plugin");
    for (const auto& c : set.at("commands")) {
      std::string id = "plugin:" + plugin + "|" + c.get<std::string>();
      std::optional<int> scope;
      if (set.contains("scope") && set["scope"].contains(c.get<std::string>())) {
        scope = set["scope"][c.get<std::string>()].get<int>();
      }
      commands[id].push_back(scope);
    }
  }
  if (grant.at("origin") != "local") fail("only the local origin can be granted");
  std::string windows = initializer(grant.at("windows"), 4);
  std::string webviews = initializer(grant.at("webviews"), 4);

  std::ostringstream g;
  for (const auto& [id, grants] : commands) {  // std::map: byte order
    g << "  m.grant.allowed.push_back({" << cpp_string(id) << ", {";
    bool first = true;
    for (const auto& scope : grants) {
      g << (first ? "" : ", ") << "corlumo::shell::CommandGrant{" << windows << ", "
        << "std::vector<std::string>" << webviews << ", true, ";
      if (scope) g << "std::optional<std::uint32_t>(" << *scope << "u)";
      else g << "std::nullopt";
      g << "}";
      first = false;
    }
    g << "}});\n";
  }
  for (const auto& scope : grant.at("scopes")) {
    g << "  m.grant.scopes.push_back({{";
    bool first = true;
    for (const auto& a : scope.at("allow")) {
      g << (first ? "" : ", ") << cpp_string(a.at("url"));
      first = false;
    }
    g << "}, {";
    first = true;
    for (const auto& d : scope.at("deny")) {
      g << (first ? "" : ", ") << cpp_string(d.at("url"));
      first = false;
    }
    g << "}});\n";
  }

  code += emit_blobs(blobs);
  code += "\nnamespace {\ncorlumo::shell::AssetTable " + prefix + "_assets() {\n"
          "  corlumo::shell::AssetTable table;\n" + assets.body + "  return table;\n}\n}  // namespace\n\n";
  code += "namespace corlumo {\nshell::ApplicationManifest " + fn + "();\n}\n\n";
  code += "corlumo::shell::ApplicationManifest corlumo::" + fn + "() {\n";
  code += "  corlumo::shell::ApplicationManifest m;\n";
  code += "  m.product_name = " + cpp_string(app.at("product_name")) + ";\n";
  code += "  m.version = " + cpp_string(version) + ";\n";
  code += "  m.identifier = " + cpp_string(identifier) + ";\n";
  for (const auto& w : app.at("windows")) {
    code += "  m.windows.push_back(corlumo::shell::WindowSettings" + initializer(w, 2) + ");\n";
  }
  code += "  m.security = corlumo::shell::SecuritySettings" + initializer(app.at("security"), 2) + ";\n";
  code += "  m.build = corlumo::shell::BuildSettings" + initializer(app.at("build"), 2) + ";\n";
  code += "  m.bundle = corlumo::shell::BundleSettings" + initializer(app.at("bundle"), 2) + ";\n";
  code += "  m.plugins = nlohmann::json::parse(" + cpp_string(app.at("plugins").dump()) + ");\n";
  code += "  m.package = {" + cpp_string(app.at("product_name")) + ", {" + std::to_string(major) +
          "u, " + std::to_string(minor) + "u, " + std::to_string(patch) + "u}};\n";
  code += "  m.default_window_icon = {" + blob_span(prefix + "_icon") + ", " +
          std::to_string(icon.width) + "u, " + std::to_string(icon.height) + "u};\n";
  code += g.str();
  code += "  m.assets = " + prefix + "_assets();\n";
  code += "  return m;\n}\n";
  write_file(out, code);
  return 0;
}
