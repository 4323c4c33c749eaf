// The questions a window puts to its page (ask_page): each evaluated where the
// page listens, watched for the page's answer within the engine's time for
// input, and told what became of it; and the page's message boxes, the
// program's own, which hold that time while the user answers them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "gtk_host.hpp"
#include "page_box_asker.hpp"

namespace host::gtk {

// The answer comes back on the main thread without holding it meanwhile.
Status GtkWebWindow::ask_page(PageQuestion question) {
  return on_main_status([&] {
    if (!page_answers()) {
      tell(question.unheard ? PageQuestions::Due{std::move(question.unheard)} : PageQuestions::Due{});
      return;
    }
    deliver(questions_.ask(std::move(question)));
  });
}

// The engine tells a web process that stopped answering only after input or
// a load has gone unanswered for a while; a question whose evaluation has not
// come back by the same while finds the page stuck (in a script, or its
// process stopped) the same way, and the page counts as not answering until
// an evaluation comes back. A message box of the page's holds that while
// (AnswerClock).
struct GtkWebWindow::Asked {
  std::weak_ptr<GtkWebWindow> window;
  PageQuestions::Delivery delivery;
  AnswerClock::Time sent = std::chrono::steady_clock::now();
  bool back = false;
};

void GtkWebWindow::deliver(const PageQuestions::Delivery& delivery) {
  const std::string asking = when_listening(delivery.event, delivery.script);
  auto asked = std::make_shared<Asked>(Asked{weak_from_this(), delivery});
  watch_answer(asked, kAnswersWithin);
  webkit_web_view_evaluate_javascript(
      view_, asking.c_str(), static_cast<gssize>(asking.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Asked>> asked(static_cast<std::shared_ptr<Asked>*>(data));
        (*asked)->back = true;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // An evaluation that failed could not have reached a listener.
        const bool heard = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (auto self = (*asked)->window.lock(); self && self->alive_) {
          self->page_.stuck = false;
          self->tell(self->questions_.delivered((*asked)->delivery, heard));
        }
      },
      new std::shared_ptr<Asked>(asked));
}

// Looks at the question again after `after`: while a box is open, once more
// a while later; else at its due time, when a question still out finds the
// page stuck.
void GtkWebWindow::watch_answer(std::shared_ptr<Asked> asked, std::chrono::milliseconds after) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(after.count(), 0)),
      +[](gpointer data) -> gboolean {
        const auto& asked = *static_cast<std::shared_ptr<Asked>*>(data);
        auto self = asked->window.lock();
        if (!self || !self->alive_ || asked->back) return G_SOURCE_REMOVE;
        const auto due = self->answer_clock_.due(asked->sent);
        const auto now = std::chrono::steady_clock::now();
        if (!due) {
          self->watch_answer(asked, kAnswersWithin);
        } else if (now < *due) {
          self->watch_answer(asked, std::chrono::ceil<std::chrono::milliseconds>(*due - now));
        } else {
          self->page_.stuck = true;
          self->tell(self->questions_.cannot_answer());
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Asked>(std::move(asked)),
      +[](gpointer data) { delete static_cast<std::shared_ptr<Asked>*>(data); });
}

// Never inside the engine's signal that brought them about: an asker may
// close the window.
void GtkWebWindow::tell(PageQuestions::Due due) {
  for (auto& call : due)
    app_.post_to_main([window = weak_from_this(), call = std::move(call)] {
      if (auto self = window.lock(); self && self->alive_) call();
    });
}

namespace {

// A page's message box: the engine's dialog it answers, and the entry of a prompt.
struct PageBox {
  std::weak_ptr<GtkWebWindow> window;
  WebKitScriptDialog* dialog;
  GtkEntry* entry = nullptr;
  ~PageBox() { webkit_script_dialog_unref(dialog); }
};

}  // namespace

// Every message box of the page's (alert, confirm, prompt, leave-page) is the
// program's own, transient for the window and not modal: a modal box's grab
// would hold Ctrl+Q, the menu bar and the window manager's close until the
// user answers, and the box carries the window's keys for when it has the
// keyboard. The page, which waits for the answer, gets no input meanwhile.
// Enter gives the box's default answer (OK, Leave Page), as the engine's own
// box does; Escape and the box's close answer Cancel, or Stay on Page.
gboolean GtkWebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  const char* message = webkit_script_dialog_get_message(dialog);
  const bool leaving = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  const std::string asker = page_box_asker(self->view_, leaving);
  GtkWidget* box = gtk_message_dialog_new(
      self->window_, GTK_DIALOG_DESTROY_WITH_PARENT,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : leaving ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK_CANCEL, "%s",
      leaving ? "Leave this page?" : message);
  if (leaving) {
    if (message && *message) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message);
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Stay on Page", GTK_RESPONSE_CANCEL, "_Leave Page", GTK_RESPONSE_OK,
                           nullptr);
  }
  gtk_window_set_title(GTK_WINDOW(box), self->app_.config().product_name.c_str());
  show_page_box_asker(GTK_DIALOG(box), asker);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  auto* page_box = new PageBox{self->weak_from_this(), webkit_script_dialog_ref(dialog)};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
    page_box->entry = GTK_ENTRY(entry);
  }
  for (GSList* group = gtk_accel_groups_from_object(G_OBJECT(self->window_)); group; group = group->next)
    gtk_window_add_accel_group(GTK_WINDOW(box), GTK_ACCEL_GROUP(group->data));
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* box, int response, gpointer data) {
        auto* page_box = static_cast<PageBox*>(data);
        const bool ok = response == GTK_RESPONSE_OK;
        switch (webkit_script_dialog_get_dialog_type(page_box->dialog)) {
          case WEBKIT_SCRIPT_DIALOG_CONFIRM:
          case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(page_box->dialog, ok);
            break;
          case WEBKIT_SCRIPT_DIALOG_PROMPT:
            if (ok) webkit_script_dialog_prompt_set_text(page_box->dialog, gtk_entry_get_text(page_box->entry));
            break;
          default: break;
        }
        webkit_script_dialog_close(page_box->dialog);
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      page_box, nullptr, GConnectFlags(0));
  // However it goes (answered, or with its window), the box is closed once.
  g_signal_connect_data(
      box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* page_box = static_cast<PageBox*>(data);
        if (auto window = page_box->window.lock(); window && window->alive_) window->page_box_closed();
      }),
      page_box, +[](gpointer data, GClosure*) { delete static_cast<PageBox*>(data); }, GConnectFlags(0));
  self->page_box_opened();
  gtk_widget_show(box);
  return TRUE;
}

// Its input would wait in the engine for the page, which waits for the box,
// and make the engine report the page not answering.
void GtkWebWindow::page_box_opened() {
  if (!answer_clock_.box_open()) {
    view_had_focus_ = gtk_widget_has_focus(GTK_WIDGET(view_));
    gtk_widget_set_sensitive(GTK_WIDGET(view_), FALSE);
  }
  answer_clock_.box_opened();
}

void GtkWebWindow::page_box_closed() {
  answer_clock_.box_closed(std::chrono::steady_clock::now());
  if (answer_clock_.box_open()) return;
  gtk_widget_set_sensitive(GTK_WIDGET(view_), TRUE);
  if (view_had_focus_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

}  // namespace host::gtk
