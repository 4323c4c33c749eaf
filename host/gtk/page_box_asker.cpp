#include "page_box_asker.hpp"

#include "host/page_box_asker.hpp"
#include "navigation_gate.hpp"

namespace host::gtk {

std::string page_box_asker(WebKitWebView* view, bool leaving) {
  return page_box_asker_heading(navigation_gate_box_asker(view, leaving));
}

void show_page_box_asker(GtkDialog* box, const std::string& heading) {
  GtkWidget* line = gtk_label_new(heading.c_str());
  gtk_widget_set_name(line, "kv3-box-asker");
  gtk_label_set_xalign(GTK_LABEL(line), 0);
  // One line, never wrapped: a host's start on a line of its own would read
  // as the whole. Where the box is narrower than the heading, the end shows.
  gtk_label_set_single_line_mode(GTK_LABEL(line), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(line), PANGO_ELLIPSIZE_START);
  gtk_label_set_width_chars(GTK_LABEL(line), 30);
  gtk_label_set_max_width_chars(GTK_LABEL(line), 64);
  gtk_widget_set_margin_start(line, 12);
  gtk_widget_set_margin_end(line, 12);
  gtk_widget_set_margin_top(line, 12);
  GtkWidget* area = gtk_dialog_get_content_area(box);
  gtk_box_pack_start(GTK_BOX(area), line, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(area), line, 0);
  gtk_widget_show(line);
}

}  // namespace host::gtk
