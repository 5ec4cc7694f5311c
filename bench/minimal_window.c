/* The reference of the window figures of bench/run: a minimal GTK 4 +
 * WebKitGTK 6 program that shows a static page in a 600x400 window and
 * stays idle until it is ended. */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

static const char kPage[] =
    "<!doctype html><html><head><title>Installer</title></head>"
    "<body style=\"margin:0;font:16px sans-serif;background:#f4f1ea\">"
    "<h1 style=\"padding:24px\">Corlumo</h1><p style=\"padding:0 24px\">A static page.</p></body></html>";

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Installer");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_window_set_child(GTK_WINDOW(window), view);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
