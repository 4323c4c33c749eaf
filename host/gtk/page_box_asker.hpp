#pragma once
// Who asks in a page's message box, as the box shows it (host/page_box_asker.hpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace host::gtk {

// The heading of the box `view` opens now (a leave-page box when `leaving`).
// Call it as the engine asks for the box: the origin told for it is taken.
std::string page_box_asker(WebKitWebView* view, bool leaving);

// Puts `heading` on the box's first line, above the page's message.
void show_page_box_asker(GtkDialog* box, const std::string& heading);

}  // namespace host::gtk
