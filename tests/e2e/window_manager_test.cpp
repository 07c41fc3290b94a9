// The launcher's window under a real window manager (openbox): a press on the page's title bar
// moves it, the page's minimise button minimises it, nothing resizes or maximises it, no frame
// is drawn around it, and the page at rest animates nothing it does not show. Input goes through
// the X server (XTest) as a person's would; what the window manager did is read back from the X
// server. Every step waits for the state it expects.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "core/json.h"
#include "e2e/support/window_harness.h"
#include "pages/app_info.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTitle(pages::kAppName);
constexpr int kWidth = 1282;
constexpr int kHeight = 759;
constexpr int kIconic = 3;  // ICCCM WM_STATE
constexpr int kNormal = 1;

// A point of the title bar that belongs to no control: a press there moves the window.
constexpr const char* kTitleBarSpot = R"(
  const header = document.querySelector('.header').getBoundingClientRect();
  const nav = document.querySelector('.header-nav').getBoundingClientRect();
  const right = document.querySelector('.header-right').getBoundingClientRect();
  const x = Math.round((nav.right + right.left) / 2);
  const y = Math.round(header.top + header.height / 2);
  const hit = document.elementFromPoint(x, y);
  done({x, y, free: !!hit && !!hit.closest('.header') &&
        !hit.closest('button, a, input, select, textarea')});)";

class WindowManager : public WindowTest {
 protected:
  // Starts the launcher and waits until its page has settled: the window is shown and the
  // start-up's server check is over (with no network here, in the loading dialog's error).
  std::string start_launcher() {
    start_driver();
    std::string session = new_session();
    if (session.empty()) return session;
    EXPECT_TRUE(wait_until([&] { return shown(display_, kTitle); }, Bound::start))
        << launcher_trace();
    EXPECT_TRUE(wait_for_page_start()) << launcher_trace();
    EXPECT_TRUE(wait_until(
        [&] {
          return run_async(session,
                           "const modal = document.getElementById('loading-modal');"
                           "done(modal.classList.contains('hidden') ||"
                           " !document.getElementById('loading-error').classList.contains("
                           "'hidden'));") == true;
        },
        Bound::flow));
    return session;
  }

  SeenWindow window() const { return find_window(display_, kTitle).value_or(SeenWindow{}); }

  // The screen point of a point of the page (not zoomed in a window of the design's size).
  std::pair<int, int> on_screen(const Json& point) const {
    SeenWindow now = window();
    return {now.x + static_cast<int>(std::lround(point["x"].get<double>())),
            now.y + static_cast<int>(std::lround(point["y"].get<double>()))};
  }

  Json centre_of(const std::string& session, const std::string& selector) {
    return run_async(session, "const box = document.querySelector('" + selector +
                                  "').getBoundingClientRect();"
                                  "done({x: box.left + box.width / 2, y: box.top + box.height / "
                                  "2});");
  }

  void stop(const std::string& session) {
    close_from_page(session);
    webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
  }
};

TEST_F(WindowManager, TheTitleBarMovesTheWindowAndItsButtonMinimisesIt) {
  std::string session = start_launcher();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  // The loading dialog covers the title bar while it shows (here: its connection error).
  run_async(session, "window.App.hideLoadingModal(); done(1);");
  Pointer pointer(display_);
  ASSERT_TRUE(pointer.ok()) << "no XTest on the test's X server";

  // A press on the title bar, then the pointer moves with the button down. The move begins once
  // the page has asked the shell and the shell the window manager; until then the motion goes
  // to the page, so the pointer keeps stirring until the window follows.
  Json spot = run_async(session, kTitleBarSpot);
  ASSERT_EQ(spot["free"], true) << spot;
  const SeenWindow before = window();
  const auto [x, y] = on_screen(spot);
  constexpr int kDx = 200;
  constexpr int kDy = 120;
  pointer.move_to(x, y);
  pointer.press();
  bool stir = false;
  bool moving = wait_until(
      [&] {
        stir = !stir;
        pointer.move_to(x + kDx + (stir ? 1 : 0), y + kDy);
        SeenWindow now = window();
        return now.x != before.x || now.y != before.y;
      },
      Bound::step);
  pointer.move_to(x + kDx, y + kDy);
  bool arrived = wait_until(
      [&] {
        SeenWindow now = window();
        return now.x == before.x + kDx && now.y == before.y + kDy;
      },
      Bound::step);
  pointer.release();
  EXPECT_TRUE(moving) << launcher_trace();
  const SeenWindow moved = window();
  EXPECT_TRUE(arrived) << "from " << before.x << "," << before.y << " to " << moved.x << ","
                       << moved.y;
  EXPECT_EQ(moved.width, kWidth);
  EXPECT_EQ(moved.height, kHeight);

  // The page's minimise button, clicked for real.
  const auto [mx, my] = on_screen(centre_of(session, "#app-minimize"));
  pointer.move_to(mx, my);
  pointer.press();
  pointer.release();
  EXPECT_TRUE(wait_until(
      [&] {
        SeenWindow now = window();
        return now.wm_state == kIconic && !now.viewable && now.has_state("_NET_WM_STATE_HIDDEN");
      },
      Bound::step))
      << launcher_trace();

  // A task bar brings it back where and as it was, and the page still answers.
  ASSERT_TRUE(activate_window(display_, kTitle));
  EXPECT_TRUE(wait_until(
      [&] {
        SeenWindow now = window();
        return now.wm_state == kNormal && now.viewable;
      },
      Bound::step));
  const SeenWindow restored = window();
  EXPECT_EQ(std::pair(restored.x, restored.y), std::pair(moved.x, moved.y));
  EXPECT_EQ(std::pair(restored.width, restored.height), std::pair(kWidth, kHeight));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')")["ok"], false);
  stop(session);
}

TEST_F(WindowManager, NothingResizesOrMaximisesTheFramelessWindow) {
  std::string session = start_launcher();
  ASSERT_FALSE(session.empty()) << launcher_trace();

  // The page at rest animates nothing it does not show (once its fade-ins have ended).
  ASSERT_TRUE(wait_until(
      [&] {
        return run_async(session,
                         "done(document.getAnimations().every((a) => a.animationName));") == true;
      },
      Bound::step));
  Json hidden = webdriver(
      "POST", "/session/" + session + "/execute/sync",
      {{"script", "return (" + read_file(KAVO_SOURCE_DIR "/tests/e2e/idle_probe.js") + ")();"},
       {"args", Json::array()}});
  EXPECT_EQ(hidden, Json::array()) << hidden;

  // The window manager reads a fixed size and offers moving and minimising only; it draws no
  // frame.
  const SeenWindow first = window();
  EXPECT_EQ(first.min_size, std::pair(kWidth, kHeight));
  EXPECT_EQ(first.max_size, std::pair(kWidth, kHeight));
  EXPECT_TRUE(first.allows("_NET_WM_ACTION_MOVE"));
  EXPECT_TRUE(first.allows("_NET_WM_ACTION_MINIMIZE"));
  for (const char* action :
       {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"})
    EXPECT_FALSE(first.allows(action)) << action;
  EXPECT_EQ(first.frame_extents, std::vector<long>({0, 0, 0, 0}));
  EXPECT_EQ(std::pair(first.frame_width, first.frame_height), std::pair(kWidth, kHeight));
  EXPECT_EQ(first.motif_decorations, 0);

  // A double click on the title bar, for real, and the page's own request to maximise.
  run_async(session, "window.App.hideLoadingModal(); done(1);");
  Pointer pointer(display_);
  ASSERT_TRUE(pointer.ok());
  Json spot = run_async(session, kTitleBarSpot);
  ASSERT_EQ(spot["free"], true) << spot;
  const auto [x, y] = on_screen(spot);
  pointer.move_to(x, y);
  for (int click = 0; click < 2; ++click) {
    pointer.press();
    pointer.release();
  }
  EXPECT_EQ(invoke(session, "window.__KAVO__.window.toggleMaximize()"), Json({{"ok", nullptr}}));

  // The window's edge grabbed as a border would be, and dragged outwards.
  const int edge_x = first.x + first.width;
  const int edge_y = first.y + first.height;
  pointer.move_to(edge_x, edge_y);
  pointer.press();
  ASSERT_TRUE(request_border_resize(display_, kTitle, edge_x, edge_y));
  for (int step = 1; step <= 4; ++step) pointer.move_to(edge_x + 40 * step, edge_y + 30 * step);
  pointer.release();

  // A task bar asks for another place and size: the place is taken, never the size. Once the
  // window stands at the new place, the window manager has handled every request before it.
  const int new_x = first.x - 100;
  const int new_y = first.y - 60;
  ASSERT_TRUE(request_geometry(display_, kTitle, new_x, new_y, 800, 600));
  EXPECT_TRUE(wait_until(
      [&] {
        SeenWindow now = window();
        return now.x == new_x && now.y == new_y;
      },
      Bound::step));
  const SeenWindow last = window();
  EXPECT_EQ(std::pair(last.width, last.height), std::pair(kWidth, kHeight));
  EXPECT_EQ(std::pair(last.frame_width, last.frame_height), std::pair(kWidth, kHeight));
  EXPECT_FALSE(last.has_state("_NET_WM_STATE_MAXIMIZED_HORZ"));
  EXPECT_FALSE(last.has_state("_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')")["ok"], false);
  stop(session);
}

TEST_F(WindowManager, APressAndDragOnTheStatusAreaLeavesTheWindowWhereItIs) {
  std::string session = start_launcher();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  run_async(session,
            "window.App.hideLoadingModal();"
            "window.__presses = 0;"
            "window.__releases = 0;"
            "document.addEventListener('mousedown', () => { window.__presses += 1; }, true);"
            "document.addEventListener('mouseup', () => { window.__releases += 1; }, true);"
            "done(1);");
  Pointer pointer(display_);
  ASSERT_TRUE(pointer.ok());
  Json spot = run_async(session,
                        "const box = document.getElementById('home-status-area')"
                        ".getBoundingClientRect();"
                        "const x = Math.round(box.left + box.width / 2);"
                        "const y = Math.round(box.top + box.height / 2);"
                        "const hit = document.elementFromPoint(x, y);"
                        "done({x, y, onArea: !!hit && !!hit.closest('#home-status-area')});");
  ASSERT_EQ(spot["onArea"], true) << spot;

  // Pressed; once the page has seen the press, whatever it asked of the shell for it has been
  // handled when a later call is answered. Then dragged well away and released: a window drag
  // would have taken the pointer (the page then never sees the release) and moved the window.
  const SeenWindow before = window();
  const auto [x, y] = on_screen(spot);
  pointer.move_to(x, y);
  pointer.press();
  ASSERT_TRUE(
      wait_until([&] { return run_async(session, "done(window.__presses);") == 1; }, Bound::step));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')")["ok"], false);
  for (int step = 1; step <= 8; ++step) pointer.move_to(x - 25 * step, y - 15 * step);
  pointer.release();
  const auto released = [&] { return run_async(session, "done(window.__releases);") == 1; };
  const auto moved = [&] {
    SeenWindow now = window();
    return now.x != before.x || now.y != before.y;
  };
  ASSERT_TRUE(wait_until([&] { return released() || moved(); }, Bound::step)) << launcher_trace();
  const SeenWindow after = window();
  EXPECT_EQ(std::pair(after.x, after.y), std::pair(before.x, before.y));
  EXPECT_TRUE(released());
  stop(session);
}

TEST_F(WindowManager, EveryStatusTextOfEveryLanguageIsReadableWhole) {
  std::string session = start_launcher();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  run_async(session, "window.App.hideLoadingModal(); done(1);");
  // Measured in this web view with its own fonts: every status text, LAUNCH and the dialogs'
  // buttons in the four languages, each as the page shows it.
  Json cut = run_async(session, "(" + read_file(KAVO_SOURCE_DIR "/tests/e2e/label_fit_probe.js") +
                                    ")().then(done, (error) => done(String(error)));");
  EXPECT_EQ(cut, Json::array()) << cut;
  // The longest label, for a person to look at.
  run_async(session,
            "for (const state of document.querySelectorAll('.status-state'))"
            "  state.classList.toggle('active', state.id === 'status-downloading');"
            "document.getElementById('btn-pause-resume').classList.add('active');"
            "document.getElementById('dl-status-label').textContent ="
            "  'Dateien werden verifiziert... (1234/5678)';"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
  screenshot("window-status-area.png");
  stop(session);
}

}  // namespace
}  // namespace kavo::testing
