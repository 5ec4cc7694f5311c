// The IPC bridge of a window (internal to src/shell): the queue through
// which answers and channel messages reach the page, the guard that answers a
// dropped call, and the launch key with the origin check of the page's calls.
#pragma once

#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app.hpp"
#include "shell/ipc_message.hpp"

namespace corlumo::shell {

std::string json_string(std::string_view text);

// Whether `uri` is a page of the application's own origin, corlumo://localhost.
bool is_app_page_uri(std::string_view uri);

// A key made anew for every launch, from the system's random source.
std::string make_ipc_key();

// Runs `fn` on the main thread during a later turn of the loop (app.cpp).
void post_to_main(std::function<void()> fn);

// What answers a call from anywhere but the top frame of the application's
// own page.
inline constexpr std::string_view kForeignPageError = "IPC is only available to the application's own pages";

// A page call that has passed every check of `admit_ipc_message`, the only
// thing that makes one; the router takes nothing else.
class AdmittedCall {
 public:
  AdmittedCall(AdmittedCall&&) = default;
  AdmittedCall& operator=(AdmittedCall&&) = default;
  IpcMessage& message() { return message_; }

 private:
  explicit AdmittedCall(IpcMessage message) : message_(std::move(message)) {}
  friend std::variant<AdmittedCall, std::string> admit_ipc_message(const char* page_uri, JSCValue* value,
                                                                   std::string_view key);
  IpcMessage message_;
};

// Admits a message that the view showing `page_uri` posted, or gives the text
// that refuses it, in this order: the view is on the application's own page;
// the message is a text, no longer than the limit; the text names the launch
// `key` (scanned before anything parses it, so a frame without the key costs
// no parse); it parses; and its parsed key is `key`. Only the top frame of the
// own page is given the key; WebKit does not tell which frame of the view sent
// a message, so the key is what tells.
std::variant<AdmittedCall, std::string> admit_ipc_message(const char* page_uri, JSCValue* value,
                                                          std::string_view key);

// ---------------------------------------------------------------------------
// The queue of answers and channel messages of one window. Channel messages
// queued during one turn of the loop go to the page in one `deliver` call;
// an answer is handed to the page only after every message queued before it
// has been delivered. While messages stream in faster than the page reads
// them, the next batch waits `batch_pause` after the page has read one, so
// that a download's progress reaches the page in a few large batches rather
// than hundreds of small ones a second (each costs a round trip to the web
// process); an answer never waits for that pause.

struct Window::Ipc : std::enable_shared_from_this<Window::Ipc> {
  struct Item {
    bool is_reply = false;
    std::uint32_t channel = 0;
    std::string text;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  WebKitWebView* view = nullptr;  // main thread only; null once closed

  std::mutex mutex;
  std::deque<Item> queue;  // guarded by mutex
  bool scheduled = false;  // guarded by mutex
  bool closed = false;     // guarded by mutex

  bool pausing = false;    // guarded by mutex: the pause before the next batch runs

  std::deque<Item> pending;  // main thread
  bool in_flight = false;    // main thread

  // Milliseconds; a test lengthens it to show that an answer never waits.
  static inline std::atomic<guint> batch_pause{8};

  bool push(Item item) {
    std::lock_guard lock(mutex);
    bool open = !closed;
    const bool is_reply = item.is_reply;
    queue.push_back(std::move(item));
    if (!scheduled || (is_reply && pausing)) {
      scheduled = true;
      pausing = false;
      auto self = shared_from_this();
      post_to_main([self] { self->pump(); });
    }
    return open;
  }

  static void release(Item& item) {
    if (item.reply) webkit_script_message_reply_unref(item.reply);
    if (item.context) g_object_unref(item.context);
    item.reply = nullptr;
    item.context = nullptr;
  }

  void answer(Item& item) {
    if (item.reply && item.context) {
      JSCValue* value = jsc_value_new_string(item.context, item.text.c_str());
      webkit_script_message_reply_return_value(item.reply, value);
      g_object_unref(value);
    }
    release(item);
  }

  void pump() {
    {
      std::lock_guard lock(mutex);
      pausing = false;
      if (pending.empty()) pending.swap(queue);
      for (auto& i : queue) pending.push_back(std::move(i));
      queue.clear();
      if (closed) {
        scheduled = false;
        for (auto& i : pending) release(i);
        pending.clear();
        return;
      }
      // While the page reads a batch, `scheduled` stays set: the end of that
      // delivery pumps again, so what is queued meanwhile wakes nobody.
      if (in_flight) return;
      scheduled = false;
    }
    while (!pending.empty()) {
      if (pending.front().is_reply) {
        answer(pending.front());
        pending.pop_front();
        continue;
      }
      std::string batch = "[";
      while (!pending.empty() && !pending.front().is_reply) {
        if (batch.size() > 1) batch += ",";
        batch += "{\"channel\":" + std::to_string(pending.front().channel) +
                 ",\"message\":" + pending.front().text + "}";
        pending.pop_front();
      }
      batch += "]";
      // The batch goes in as one string for JSON.parse, which the page reads
      // much faster than the same values written as a script's literals.
      std::string script =
          "void (window.__corlumoIpc && window.__corlumoIpc.deliver(JSON.parse(" + json_string(batch) + ")));";
      in_flight = true;
      {
        std::lock_guard lock(mutex);
        scheduled = true;
      }
      auto* self = new std::shared_ptr<Ipc>(shared_from_this());
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer user_data) {
            auto* holder = static_cast<std::shared_ptr<Ipc>*>(user_data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (v) g_object_unref(v);
            if (error) g_error_free(error);
            (*holder)->in_flight = false;
            if (!(*holder)->pause_next()) {
              (*holder)->pump();
              delete holder;
              return;
            }
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, batch_pause.load(),
                [](gpointer held) -> gboolean {
                  (*static_cast<std::shared_ptr<Ipc>*>(held))->pump();
                  return G_SOURCE_REMOVE;
                },
                holder, [](gpointer held) { delete static_cast<std::shared_ptr<Ipc>*>(held); });
          },
          self);
      return;
    }
  }

  // At the end of a delivery: whether channel messages, and no answer, wait
  // already, in which case the next batch waits for the pause.
  bool pause_next() {
    std::lock_guard lock(mutex);
    if (closed || (pending.empty() && queue.empty())) return false;
    auto reply = [](const Item& i) { return i.is_reply; };
    if (std::any_of(pending.begin(), pending.end(), reply) || std::any_of(queue.begin(), queue.end(), reply)) {
      return false;
    }
    pausing = true;
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    view = nullptr;
    for (auto& i : pending) release(i);
    pending.clear();
    std::lock_guard lock(mutex);
    for (auto& i : queue) release(i);
    queue.clear();
  }
};

// Answers a call that was dropped without an answer, so that the page's
// promise never hangs.
struct AnswerGuard {
  std::weak_ptr<Window::Ipc> ipc;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  std::atomic<bool> done{false};

  void answer(std::string envelope) {
    if (done.exchange(true)) return;
    Window::Ipc::Item item;
    item.is_reply = true;
    item.text = std::move(envelope);
    item.reply = reply;
    item.context = context;
    if (auto i = ipc.lock()) {
      i->push(std::move(item));
    } else {
      // The window is gone: release on the main thread.
      post_to_main([item]() mutable { Window::Ipc::release(item); });
    }
  }
  ~AnswerGuard() {
    if (!done) {
      answer("{\"ok\":false,\"error\":" + json_string("Command " + command + " ended without an answer") + "}");
    }
  }
};

}  // namespace corlumo::shell
