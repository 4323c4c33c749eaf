// The page's calls: what reaches the window on its IPC road goes through the
// call gate, and the answer goes back through a ScriptResponder.
#include "gtk_host.hpp"

namespace host::gtk {

// ---------------- ScriptResponder ----------------

ScriptResponder::ScriptResponder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* context,
                                 std::string command)
    : app_(app),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      command_(std::move(command)) {}

ScriptResponder::~ScriptResponder() {
  if (!replied()) send_error("Command " + command_ + " was not answered");
}

// The one answer takes the references with it, on the main thread: at once
// when the answer comes from there, else in one pass of the main loop.
void ScriptResponder::answer(std::function<void(WebKitScriptMessageReply*, JSCContext*)> send) {
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  auto run = [reply, context, send = std::move(send)] {
    send(reply, context);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  app_.run_on_main(std::move(run));
}

// Values travel as JSON text; the page side parses them.
void ScriptResponder::send_value(const Json& value) {
  send_json_text(page_json(value));
}

void ScriptResponder::send_json_text(const std::string& json_text) {
  answer([text = json_text](WebKitScriptMessageReply* reply, JSCContext* context) {
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  });
}

void ScriptResponder::send_error(const std::string& message) {
  answer([message](WebKitScriptMessageReply* reply, JSCContext*) {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
  });
}

// ---------------- IPC ----------------

gboolean GtkWebWindow::on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid request");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  self->handle_ipc(message, reply, jsc_value_get_context(value));
  return TRUE;
}

namespace {

// The window as the call gate sees it (main thread).
class GateWindow : public CallingWindow {
 public:
  GateWindow(GtkWebWindow& window, bool error_page) : window_(window), error_page_(error_page) {}
  const std::string& label() const override { return window_.label(); }
  std::string page_url() override {
    const char* uri = webkit_web_view_get_uri(window_.view());
    return uri ? uri : "";
  }
  bool shows_host_error_page() override { return error_page_; }
  int add_listener(const std::string& event) override { return window_.add_listener(event); }
  void remove_listener(const std::string& event, int id) override { window_.remove_listener(event, id); }
  std::string title() override {
    const char* title = gtk_window_get_title(window_.window());
    return title ? title : "";
  }
  bool is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(window_.window())); }
  Result<PhysicalSize> inner_size() override { return window_.inner_size(); }

 private:
  GtkWebWindow& window_;
  bool error_page_;
};

}  // namespace

void GtkWebWindow::handle_ipc(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context) {
  auto keep = shared_from_this();
  PageMessage message = read_page_message(text);
  auto responder = std::make_shared<ScriptResponder>(app_, reply, context, message.command);
  GateWindow caller(*this, page_.error_page);
  app_.gate().receive(caller, message, std::move(responder));
}

}  // namespace host::gtk
