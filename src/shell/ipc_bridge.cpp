#include "shell/ipc_bridge.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/dirs/dirs.hpp"
#include "shell/acl.hpp"
#include "shell/ipc_message.hpp"

namespace corlumo::shell {

std::string json_string(std::string_view text) {
  // Channel batches are large and plain ASCII: those are written here, byte
  // for byte as the JSON library writes them; other text goes through it.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    if (c >= 0x80) return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool is_app_page_uri(std::string_view uri) {
  const std::string origin = kOrigin;
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos;
}

std::string make_ipc_key() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no random source: no key that a frame could not guess
  }
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

namespace {

class PageChannel : public Channel {
 public:
  PageChannel(std::weak_ptr<Window::Ipc> ipc, std::uint32_t id) : ipc_(std::move(ipc)), id_(id) {}
  bool send(std::string json_text) override {
    auto ipc = ipc_.lock();
    if (!ipc) return false;
    Window::Ipc::Item item;
    item.channel = id_;
    item.text = std::move(json_text);
    return ipc->push(std::move(item));
  }

 private:
  std::weak_ptr<Window::Ipc> ipc_;
  std::uint32_t id_;
};

class PageHandle : public AppHandle {
 public:
  explicit PageHandle(std::weak_ptr<Window::Ipc> ipc) : ipc_(std::move(ipc)) {}
  std::optional<std::filesystem::path> home_dir() const override { return dirs::home_dir(); }
  ChannelPtr channel(const Json& reference) const override {
    auto id = channel_reference_id(reference);
    if (!id) return nullptr;
    return std::make_shared<PageChannel>(ipc_, *id);
  }

 private:
  std::weak_ptr<Window::Ipc> ipc_;
};

}  // namespace

std::variant<AdmittedCall, std::string> admit_ipc_message(const char* page_uri, JSCValue* value,
                                                          std::string_view key) {
  if (!page_uri || !is_app_page_uri(page_uri)) return std::string(kForeignPageError);
  if (!value || !jsc_value_is_string(value)) return std::string("invalid IPC message: expected JSON text");
  // A message too long for any UTF-8 text within the limit is refused
  // before its text is even copied out of the script value.
  if (JSCValue* length = jsc_value_object_get_property(value, "length")) {
    const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    g_object_unref(length);
    if (units > static_cast<double>(kMaxIpcMessageBytes)) return std::string(kIpcMessageTooLong);
  }
  // The whole text, with its length: a text copied as a C string would end
  // at its first U+0000, and what runs would not be what was sent.
  std::string message;
  if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data) message.assign(data, size);
    g_bytes_unref(bytes);
  }
  if (!names_ipc_key(message, key)) return std::string(kForeignPageError);
  auto parsed = parse_ipc_message(message);
  message = std::string();
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  auto& call = std::get<IpcMessage>(parsed);
  if (!call.key || !same_key(*call.key, key)) return std::string(kForeignPageError);
  return AdmittedCall(std::move(call));
}

void App::handle_ipc(Window& window, AdmittedCall admitted, ReplyPtr reply) {
  IpcMessage& message = admitted.message();
  const std::string cmd = std::move(message.cmd);
  Payload payload = std::move(message.payload);
  auto handle = std::make_shared<PageHandle>(window.ipc_);

  if (cmd.rfind("plugin:", 0) == 0) {
    AclDecision decision = check_command(manifest_.grant, cmd, window.label(), window.label(), true);
    if (!decision.allowed) {
      reply->reject(not_allowed_text(cmd));
      return;
    }
    auto bar = cmd.find('|');
    std::string plugin_name = cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string command = bar == std::string::npos ? "" : cmd.substr(bar + 1);
    PluginCall call{*this,
                    window,
                    plugin_name,
                    command,
                    std::holds_alternative<Json>(payload) ? std::move(std::get<Json>(payload)) : Json::object(),
                    reply,
                    handle,
                    decision.scopes};
    Plugin* p = plugin(plugin_name);
    bool handled = false;
    try {
      handled = p && p->handle(call);
    } catch (const Json::exception& e) {
      // An argument of an unexpected type that a plugin did not check: the
      // call is refused rather than the exception ending the process.
      reply->reject("invalid args for command `" + cmd + "`: " + e.what());
      return;
    }
    if (!handled) reply->reject("Command " + cmd + " is not available in this shell");
    return;
  }

  if (!handler_ || !handler_(Call{cmd, std::move(payload), handle, reply})) {
    reply->reject("Command " + cmd + " not found");
  }
}

}  // namespace corlumo::shell
