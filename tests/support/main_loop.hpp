// Helpers for tests that drive the GTK main loop and a page in a web view.
#pragma once

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace corlumo::test_support {

// Runs the main loop until `done` holds; false on time-out. The default limit
// is generous: on a loaded machine a web process may take long to start.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline void spin_for(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
}

// Runs `body` as the body of an async function in the page and gives the JSON
// value it returns (null when it returns nothing that JSON can hold). A script
// error fails the test.
inline nlohmann::json run_in_page(WebKitWebView* web_view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string json = "null";
    std::string error;
  } r;
  webkit_web_view_call_async_javascript_function(
      web_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          if (text) out->json = text;
          g_free(text);
          g_object_unref(v);
        } else {
          out->error = error ? error->message : "unknown error";
          if (error) g_error_free(error);
        }
        out->done = true;
      },
      &r);
  EXPECT_TRUE(spin_until([&] { return r.done; })) << body;
  EXPECT_EQ(r.error, "") << body;
  nlohmann::json out = nlohmann::json::parse(r.json, nullptr, false);
  return out.is_discarded() ? nlohmann::json(nullptr) : out;
}

}  // namespace corlumo::test_support
