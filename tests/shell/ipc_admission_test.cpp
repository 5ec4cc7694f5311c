// Admission of the page's messages: what is refused, with which text, and
// that the router takes no call that has not been admitted.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <type_traits>
#include <variant>

#include "shell/app.hpp"
#include "shell/ipc_bridge.hpp"

namespace corlumo::shell {
namespace {

using namespace std::string_literals;

// The router is reached only with an admitted call: neither a text nor a
// parsed message can be handed to it from outside the shell's windows.
template <typename A>
concept RoutesText = requires(A& app, Window& w, const std::string& text, ReplyPtr r) { app.handle_ipc(w, text, r); };
// Each concept holds only when the call to handle_ipc would compile here; an overload that is
// missing or not accessible to this test makes it false, which the asserts below require for a raw
// text, a parsed message and even an already admitted call.
template <typename A>
concept RoutesParsed = requires(A& app, Window& w, IpcMessage m, ReplyPtr r) { app.handle_ipc(w, std::move(m), r); };
template <typename A>
concept RoutesAdmitted = requires(A& app, Window& w, AdmittedCall c, ReplyPtr r) { app.handle_ipc(w, std::move(c), r); };
static_assert(!RoutesText<App>);
static_assert(!RoutesParsed<App>);
static_assert(!RoutesAdmitted<App>);
// With no conversion from a parsed message or a text, a test cannot build an AdmittedCall of its
// own; the admitted calls below all come from admit_ipc_message.
static_assert(!std::is_constructible_v<AdmittedCall, IpcMessage>);
static_assert(!std::is_constructible_v<AdmittedCall, std::string>);

constexpr const char* kKey = "k3y-0f-th1s-launch";
constexpr const char* kOwnPage = "corlumo://localhost/index.html";

class Admission : public ::testing::Test {
 protected:
  void SetUp() override { context_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(context_); }

  // Returns either the admitted call or the refusal text that admit_ipc_message gives for a page
  // at uri sending text, checked against kKey.
  std::variant<AdmittedCall, std::string> admit(const char* uri, const std::string& text) {
    // The text with its length, so that it may hold U+0000 as a page's may.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    auto out = admit_ipc_message(uri, value, kKey);
    g_object_unref(value);
    return out;
  }

  JSCContext* context_ = nullptr;
};

// Wraps rest in an object whose first member is the key: keyed(R"("cmd":"get_env")") gives
// {"key":"<kKey>","cmd":"get_env"}.
std::string keyed(const std::string& rest) { return std::string("{\"key\":\"") + kKey + "\"," + rest + "}"; }

// A message lacking the right origin or key gets the foreign-page text whatever else is wrong with
// it, even when it does not parse; only keyed text from the own page is told why its JSON was
// refused.
TEST_F(Admission, RefusesEachFailingCheckWithItsText) {
  const std::string foreign(kForeignPageError);
  struct Case {
    const char* what;
    const char* uri;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"no address", nullptr, keyed(R"("cmd":"get_env")"), foreign},
      {"another origin", "https://localhost/", keyed(R"("cmd":"get_env")"), foreign},
      {"own scheme, another port", "corlumo://localhost:8080/", keyed(R"("cmd":"get_env")"), foreign},
      {"no key", kOwnPage, R"({"cmd":"get_env"})", foreign},
      {"another key", kOwnPage, R"({"key":"guess","cmd":"get_env"})", foreign},
      {"the key only inside the arguments", kOwnPage,
       std::string(R"({"cmd":"get_env","args":{"key":")") + kKey + "\"}}", foreign},
      {"keyless text that does not parse", kOwnPage, "{oops", foreign},
      {"keyed text that does not parse", kOwnPage, std::string("{\"key\":\"") + kKey + "\",",
       "invalid IPC message: not JSON text"},
      {"a keyed call, U+0000 and more text", kOwnPage,
       keyed(R"("cmd":"get_env","args":{"name":"HOME"})") + "\0 trailing junk {"s,
       "invalid IPC message: not JSON text (U+0000 at byte "},
      {"U+0000 inside a string of a keyed call", kOwnPage,
       keyed("\"cmd\":\"get_env\",\"args\":{\"name\":\"HO\0ME\"}"s),
       "invalid IPC message: not JSON text (U+0000 at byte "},
      {"keyless text with U+0000", kOwnPage, "{\"cmd\":\"get_env\"}\0{"s, foreign},
      {"over the length limit", kOwnPage, keyed(R"("cmd":"x","args":{"pad":")" + std::string(kMaxIpcMessageBytes, 'x') + "\"}"),
       std::string(kIpcMessageTooLong)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = admit(c.uri, c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    // Only the expected prefix is compared, so the U+0000 cases pass whatever byte offset follows
    // "at byte ".
    EXPECT_EQ(std::get<std::string>(out).substr(0, c.error.size()), c.error);
  }
}

// The value handed in is a JS number, not a string, so no text can be read from it; here the
// refusal is compared whole, not by prefix.
TEST_F(Admission, RefusesAValueThatIsNotText) {
  JSCValue* number = jsc_value_new_number(context_, 7);
  auto out = admit_ipc_message(kOwnPage, number, kKey);
  g_object_unref(number);
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "invalid IPC message: expected JSON text");
}

TEST_F(Admission, AdmitsTheOwnPagesKeyedCallWithItsArguments) {
  auto out = admit(kOwnPage, keyed(R"("cmd":"get_env","args":{"name":"HOME"})"));
  ASSERT_TRUE(std::holds_alternative<AdmittedCall>(out)) << std::get<std::string>(out);
  // message() exposes the parsed IpcMessage by reference; its payload holds the call's args object
  // as Json.
  IpcMessage& m = std::get<AdmittedCall>(out).message();
  EXPECT_EQ(m.cmd, "get_env");
  EXPECT_EQ(std::get<Json>(m.payload), Json({{"name", "HOME"}}));
}

}  // namespace
}  // namespace corlumo::shell
