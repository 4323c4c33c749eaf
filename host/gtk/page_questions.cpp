// The questions a window puts to its page (ask_page): each evaluated where the
// page listens, watched for the page's answer within the engine's time for
// input, and told what became of it; and the page's message boxes, the
// program's own, whose listeners' boxes hold that time while the user answers
// them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtk_host.hpp"
#include "kv3/base/uuid.hpp"
#include "page_box_asker.hpp"

namespace host::gtk {

// The answer comes back on the main thread without holding it meanwhile.
Status GtkWebWindow::ask_page(PageQuestion question) {
  return on_main_status([&] {
    if (question.user_leaving) close_page_boxes();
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
  std::string token;  // what the page posts as the evaluation reaches it
  AnswerClock::Time sent = std::chrono::steady_clock::now();
  bool runs = false;  // the evaluation reached the page: its listeners' boxes hold the clock
  bool back = false;
};

void GtkWebWindow::deliver(const PageQuestions::Delivery& delivery) {
  auto asked = std::make_shared<Asked>(Asked{weak_from_this(), delivery, kv3::new_uuid()});
  const std::string asking = when_listening(delivery.event, delivery.script, asked->token);
  asked_out_.push_back(asked);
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
          std::erase(self->asked_out_, *asked);
          if ((*asked)->runs) self->answer_clock_.listener_back();
          self->page_.stuck = false;
          self->tell(self->questions_.delivered((*asked)->delivery, heard));
        }
      },
      new std::shared_ptr<Asked>(asked));
}

// Comes before any box the question's listeners open: the engine hands the
// window the page's messages in the order the page sent them.
void GtkWebWindow::on_question_runs(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  JSCValue* token = webkit_javascript_result_get_js_value(message);
  if (!self->alive_ || !jsc_value_is_string(token)) return;
  char* text = jsc_value_to_string(token);
  for (auto& asked : self->asked_out_)
    if (!asked->runs && asked->token == text) {
      asked->runs = true;
      self->answer_clock_.listener_runs();
    }
  g_free(text);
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

// A page's message box: the engine's dialog it answers, the entry of a
// prompt, and whether it holds the page's answer clock.
struct PageBox {
  std::weak_ptr<GtkWebWindow> window;
  WebKitScriptDialog* dialog;
  GtkEntry* entry = nullptr;
  bool holds_clock = false;
  bool answered = false;
  ~PageBox() { webkit_script_dialog_unref(dialog); }
};

// Room the box keeps on its monitor's work area for the window manager's
// frame, its heading, its buttons and a prompt's entry, around the page's text.
constexpr int kBoxRoomAroundText = 260;

// The work area of the monitor `parent` is on (the first one's when it is
// not on screen yet).
GdkRectangle work_area_of(GtkWindow* parent) {
  GdkRectangle area{0, 0, 800, 600};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parent));
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(parent));
  GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The page's text, cut to what a box shows (page_box_text), wrapped at a
// readable width and scrolled where it is taller than the monitor leaves
// room for, so that the box and its buttons stay on screen.
GtkWidget* box_text_view(const char* message, GtkWindow* parent) {
  const std::string text = page_box_text(message ? message : "");
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_width_chars(GTK_LABEL(label), 40);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);
  const GdkRectangle area = work_area_of(parent);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled),
                                             std::max(area.height - kBoxRoomAroundText, 80));
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scrolled),
                                            std::max(area.width - kBoxRoomAroundText, 160));
  gtk_container_add(GTK_CONTAINER(scrolled), label);
  gtk_widget_show_all(scrolled);
  return scrolled;
}

// The box of `dialog` over `parent`, titled `title`: the page's text under
// the box's heading (a leave-page question's own), its buttons, and a
// prompt's entry, given in `entry`. Enter gives the default answer.
GtkWidget* build_page_box(GtkWindow* parent, WebKitScriptDialog* dialog, const std::string& title, GtkEntry** entry) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  const bool leaving = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          alert     ? GTK_BUTTONS_OK
                                          : leaving ? GTK_BUTTONS_NONE
                                                    : GTK_BUTTONS_OK_CANCEL,
                                          nullptr);
  if (leaving)
    gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(box), "Leave this page?");
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  // The heading's label, left empty, would stand as a blank line.
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l; l = l->next)
    if (GTK_IS_LABEL(l->data) && !*gtk_label_get_text(GTK_LABEL(l->data))) gtk_widget_hide(GTK_WIDGET(l->data));
  g_list_free(labels);
  const char* message = webkit_script_dialog_get_message(dialog);
  if (!leaving || (message && *message)) gtk_box_pack_start(GTK_BOX(area), box_text_view(message, parent), TRUE, TRUE, 0);
  if (leaving)
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Stay on Page", GTK_RESPONSE_CANCEL, "_Leave Page", GTK_RESPONSE_OK,
                           nullptr);
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
    gtk_box_pack_end(GTK_BOX(area), field, FALSE, FALSE, 0);
    gtk_widget_show(field);
    *entry = GTK_ENTRY(field);
  }
  return box;
}

// The page's call gets the box's answer: OK confirms and gives a prompt's
// text; anything else is Cancel (Stay on Page, a prompt's null).
void answer_page_box(PageBox& page_box, bool ok) {
  if (std::exchange(page_box.answered, true)) return;
  switch (webkit_script_dialog_get_dialog_type(page_box.dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(page_box.dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      if (ok) webkit_script_dialog_prompt_set_text(page_box.dialog, gtk_entry_get_text(page_box.entry));
      break;
    default: break;
  }
  webkit_script_dialog_close(page_box.dialog);
}

}  // namespace

// Every message box of the page's (alert, confirm, prompt, leave-page) is the
// program's own, transient for the window and not modal: a modal box's grab
// would hold Ctrl+Q, the menu bar and the window manager's close until the
// user answers, and the box carries the window's keys for when it has the
// keyboard. The page, which waits for the answer, gets no input meanwhile.
// Enter gives the box's default answer (OK, Leave Page), as the engine's own
// box does; Escape and the box's close answer Cancel, or Stay on Page. A box
// goes, answered as cancelled, with its window, its page (replaced, or its
// web process ended), and at the user's quit or close.
gboolean GtkWebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  const bool leaving = webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  const std::string asker = page_box_asker(self->view_, leaving);
  auto* page_box = new PageBox{self->weak_from_this(), webkit_script_dialog_ref(dialog)};
  GtkWidget* box = build_page_box(self->window_, dialog, self->app_.config().product_name, &page_box->entry);
  show_page_box_asker(GTK_DIALOG(box), asker);
  for (GSList* group = gtk_accel_groups_from_object(G_OBJECT(self->window_)); group; group = group->next)
    gtk_window_add_accel_group(GTK_WINDOW(box), GTK_ACCEL_GROUP(group->data));
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* box, int response, gpointer data) {
        answer_page_box(*static_cast<PageBox*>(data), response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      page_box, nullptr, GConnectFlags(0));
  // However it goes (answered, or with its window), the box is closed once,
  // and the page's call returns.
  g_signal_connect_data(
      box, "destroy", G_CALLBACK(+[](GtkWidget* box, gpointer data) {
        auto* page_box = static_cast<PageBox*>(data);
        answer_page_box(*page_box, false);
        if (auto window = page_box->window.lock(); window && window->alive_)
          window->page_box_closed(box, page_box->holds_clock);
      }),
      page_box, +[](gpointer data, GClosure*) { delete static_cast<PageBox*>(data); }, GConnectFlags(0));
  page_box->holds_clock = self->page_box_opened(box);
  gtk_widget_show(box);
  return TRUE;
}

// Its input would wait in the engine for the page, which waits for the box,
// and make the engine report the page not answering.
bool GtkWebWindow::page_box_opened(GtkWidget* box) {
  if (page_boxes_.empty()) {
    view_had_focus_ = gtk_widget_has_focus(GTK_WIDGET(view_));
    gtk_widget_set_sensitive(GTK_WIDGET(view_), FALSE);
  }
  page_boxes_.push_back(box);
  return answer_clock_.box_opened();
}

void GtkWebWindow::page_box_closed(GtkWidget* box, bool held_clock) {
  answer_clock_.box_closed(held_clock, std::chrono::steady_clock::now());
  std::erase(page_boxes_, box);
  if (!page_boxes_.empty()) return;
  gtk_widget_set_sensitive(GTK_WIDGET(view_), TRUE);
  if (view_had_focus_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkWebWindow::close_page_boxes() {
  const auto boxes = page_boxes_;  // each answer takes its box off the list
  for (GtkWidget* box : boxes) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
}

}  // namespace host::gtk
