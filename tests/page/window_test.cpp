// The installer's own page in the real executable: the window shows the
// Config screen, checked on a screenshot by the colours that only that
// screen has together (the title bar's red close button, the blue Install
// button below the product icon).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible window of process `pid` that is as large as the window "main".
std::optional<Geometry> window_of(pid_t pid) {
  std::istringstream ids(run_text("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::string id;
  while (ids >> id) {
    std::istringstream shell(run_text("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    Geometry g;
    std::string line;
    while (std::getline(shell, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    if (g.width >= 600 && g.height >= 400) return g;
  }
  return std::nullopt;
}

struct Rgb {
  int r, g, b;
};

bool near(const guchar* p, Rgb c, int tolerance) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance &&
         std::abs(p[2] - c.b) <= tolerance;
}

struct Findings {
  long close_red = 0;       // the title bar's close button, top left
  long button_blue = 0;     // the accent colour of the Install button and check box
  long blue_rows_wide = 0;  // rows with a run of at least 150 blue pixels (the button)
  double blue_centre = 0;   // mean x of the blue pixels, relative to the window's centre
  long white = 0;
  long total = 0;
};

Findings inspect(const fs::path& shot, const Geometry& g) {
  Findings f;
  GError* error = nullptr;
  GdkPixbuf* full = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  if (!full) {
    if (error) g_error_free(error);
    return f;
  }
  const int channels = gdk_pixbuf_get_n_channels(full);
  const int stride = gdk_pixbuf_get_rowstride(full);
  const guchar* pixels = gdk_pixbuf_get_pixels(full);
  const int w = gdk_pixbuf_get_width(full), h = gdk_pixbuf_get_height(full);
  const Rgb red{0xF2, 0x5D, 0x51}, blue{0x00, 0x90, 0xFF}, white{0xFF, 0xFF, 0xFF};
  double blue_x = 0;
  for (int y = std::max(0, g.y); y < std::min(h, g.y + g.height); ++y) {
    int run = 0, best = 0;
    for (int x = std::max(0, g.x); x < std::min(w, g.x + g.width); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      ++f.total;
      if (near(p, white, 6)) ++f.white;
      if (near(p, red, 24) && x - g.x < 48 && y - g.y < 48) ++f.close_red;
      if (near(p, blue, 40)) {
        ++f.button_blue;
        blue_x += x - (g.x + g.width / 2.0);
        best = std::max(best, ++run);
      } else {
        run = 0;
      }
    }
    if (best >= 150) ++f.blue_rows_wide;
  }
  if (f.button_blue > 0) f.blue_centre = blue_x / static_cast<double>(f.button_blue);
  g_object_unref(full);
  return f;
}

bool is_config_screen(const Findings& f) {
  return f.close_red >= 40 && f.blue_rows_wide >= 25 && f.button_blue >= 5000 &&
         std::abs(f.blue_centre) < 40 && f.white * 2 > f.total;
}

TEST(PageWindow, TheExecutableShowsTheConfigScreen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display server";
  char tmpl[] = "/tmp/corlumo-page-window-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Its own home and runtime folder: no other running installer is found
    // as the single instance, and nothing of this user's is touched.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DETACH_VOLUME");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(CORLUMO_INSTALLER_EXE, CORLUMO_INSTALLER_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const fs::path shot = fs::path(PAGE_ARTIFACT_DIR) / "page-config.png";
  const fs::path attempt = fs::path(PAGE_ARTIFACT_DIR) / "page-config-attempt.png";
  fs::remove(shot);
  Findings last;
  bool seen = false;
  int status = 0;
  bool ended = false;
  // The first load of WebKit's processes is slow on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(500ms);
    std::optional<Geometry> g = window_of(pid);
    if (!g) continue;
    std::string cmd = "import -window root '" + attempt.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) continue;
    last = inspect(attempt, *g);
    if (is_config_screen(last)) {
      // Keep the window's own area.
      std::string crop = "convert '" + attempt.string() + "' -crop " + std::to_string(g->width) + "x" +
                         std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
                         std::to_string(g->y) + " +repage '" + shot.string() + "' 2>/dev/null";
      if (std::system(crop.c_str()) != 0) fs::copy_file(attempt, shot, fs::copy_options::overwrite_existing);
      seen = true;
    }
  }
  if (!ended) {
    // SIGTERM is an exit request, which the Config screen answers with its
    // quit dialog; the web processes end with their parent's connection.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  fs::remove(attempt);
  fs::remove_all(home);

  EXPECT_FALSE(ended) << "the installer ended before its window showed the Config screen";
  EXPECT_TRUE(seen) << "red close button pixels " << last.close_red << ", blue pixels " << last.button_blue
                    << ", wide blue rows " << last.blue_rows_wide << ", blue centre offset " << last.blue_centre
                    << ", white " << last.white << " of " << last.total;
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
