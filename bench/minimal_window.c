/* The references of the window figures of bench/run: minimal GTK 4 +
 * WebKitGTK 6 programs in a 600x400 window that stay until they are ended.
 *   bench_minimal_window
 *       a static page, idle
 *   bench_minimal_window --carousel <image folder> <updates per second>
 *       the installing screen at its plainest: the three carousel pictures
 *       of <image folder> cross-fading (a 1 s opacity transition every 2 s),
 *       a progress bar and a speed text, both set <updates per second> times
 *       a second as by a download at 64 KiB/s. */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit/webkit.h>

static const char kPage[] =
    "<!doctype html><html><head><title>Installer</title></head>"
    "<body style=\"margin:0;font:16px sans-serif;background:#f4f1ea\">"
    "<h1 style=\"padding:24px\">Corlumo</h1><p style=\"padding:0 24px\">A static page.</p></body></html>";

/* %g: the updates a second. */
static const char kCarouselPage[] =
    "<!doctype html><html><head><title>Installer</title><style>"
    "html,body{margin:0;width:100%%;height:100%%;overflow:hidden}"
    "body{font:14px sans-serif;display:flex;flex-direction:column;justify-content:flex-end;"
    "padding-bottom:24px;box-sizing:border-box;background:#fff}"
    "#c{position:relative;flex:1;display:flex;align-items:center;justify-content:center}"
    ".s{position:absolute;display:flex;flex-direction:column;align-items:center;gap:4px;opacity:0;"
    "transition:opacity 1s cubic-bezier(0.4,0,0.2,1)}"
    ".s.on{opacity:1}"
    ".b{width:436px;height:271px;display:flex;align-items:center;justify-content:center}"
    ".s p{margin:0}"
    "#p{margin:4px 32px;height:8px;background:#e5e5e5;border-radius:4px;overflow:hidden}"
    "#f{height:100%%;width:0;background:#0d74ce}"
    "#r{display:flex;justify-content:space-between;margin:0 32px}"
    "</style></head><body><div id=c>"
    "<div class='s on'><div class=b><img src=install_carousel_1.png></div><p>Convert and download.</p></div>"
    "<div class=s><div class=b><img src=install_carousel_2.png></div><p>100%% safe.</p></div>"
    "<div class=s><div class=b><img src=install_carousel_3.png></div><p>Fast and reliable.</p></div>"
    "</div><div id=p><div id=f></div></div>"
    "<div id=r><span>Downloading...</span><span id=v>0 B/s</span></div>"
    "<script>"
    "const s=[...document.querySelectorAll('.s')],f=document.getElementById('f'),v=document.getElementById('v');"
    "let a=0;setInterval(()=>{s[a].classList.remove('on');a=(a+1)%%3;s[a].classList.add('on')},2000);"
    /* The bar shows whole per cent of a 1 GiB file; the speed is taken over
       half-second windows, and both are set at every update. */
    "const rate=65536,t0=performance.now();let shown=0,mark=t0,at=0;"
    "setInterval(()=>{const t=performance.now(),got=rate*(t-t0)/1000;"
    "if(t-mark>=500){shown=(got-at)*1000/(t-mark);mark=t;at=got}"
    "f.style.width=Math.round(got/1073741824*100)+'%%';"
    "v.textContent=(shown/1024).toFixed(1)+' KB/s'},1000/%g);"
    "</script></body></html>";

static const char* carousel_dir;
static double updates_per_second;

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Installer");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  GtkWidget* view = webkit_web_view_new();
  if (carousel_dir) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    char* page = g_strdup_printf(kCarouselPage, updates_per_second);
    char* base = g_filename_to_uri(carousel_dir, NULL, NULL);
    char* base_dir = g_strconcat(base, "/", NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, base_dir);
    g_free(base_dir);
    g_free(base);
    g_free(page);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  }
  gtk_window_set_child(GTK_WINDOW(window), view);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--carousel") == 0) {
    carousel_dir = argv[2];
    updates_per_second = atof(argv[3]);
    if (updates_per_second <= 0) updates_per_second = 1;
    argc = 1;
  }
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
