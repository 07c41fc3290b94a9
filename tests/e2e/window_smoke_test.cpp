// The real launcher window under its own Xvfb and window manager: it appears as the product sets
// it, shows the page shell, and answers the page through the bridge. WebKitWebDriver drives it
// (the launcher is a test build started with --automation); Xlib looks at the window from outside.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "e2e/support/window_harness.h"
#include "pages/app_info.h"
#include "support/temp_dir.h"

namespace kavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLauncher = KAVO_LAUNCHER_PATH;

class WindowSmoke : public WindowTest {};

TEST_F(WindowSmoke, ShowsThePageShellAndAnswersThePageThroughTheBridge) {
  start_driver();
  std::string session = new_session();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  const std::string title(pages::kAppName);

  // The window appears (the auto-update switch is off) exactly as set: 1282 x 759, no frame,
  // an RGBA visual for the transparent parts.
  std::optional<SeenWindow> window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = find_window(display_, title);
        return window && window->viewable;
      },
      Bound::start))
      << "the window was not shown\n"
      << launcher_trace();
  EXPECT_EQ(window->width, 1282);
  EXPECT_EQ(window->height, 759);
  EXPECT_EQ(window->depth, 32);
  EXPECT_EQ(window->motif_decorations, 0);
  // The window manager drew no frame of its own around it.
  EXPECT_EQ(window->frame_extents, std::vector<long>({0, 0, 0, 0}));
  EXPECT_EQ(window->frame_width, 1282);
  EXPECT_EQ(window->frame_height, 759);
  EXPECT_EQ(window->icon_width, 128);
  EXPECT_EQ(window->icon_height, 128);

  // The page itself called commands through the bridge while it started.
  EXPECT_TRUE(wait_for_page_start()) << launcher_trace();
  EXPECT_NE(launcher_trace().find("kavo-launcher: command get_language_from_config"),
            std::string::npos);
  Json shell = run_async(session,
                         "done({ready: document.readyState, app: !!document.getElementById('app'),"
                         " loading: !!document.getElementById('loading-modal'),"
                         " origin: location.origin, href: location.href});");
  EXPECT_EQ(shell["ready"], "complete");
  EXPECT_EQ(shell["app"], true);
  EXPECT_EQ(shell["loading"], true);
  EXPECT_TRUE(shell["href"].get<std::string>().starts_with("kavo://localhost/index.html"))
      << shell["href"];

  // Answers, rejections as plain strings, and the shell's own functions.
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')"), Json({{"ok", false}}));
  // (The driver hands objects back with their keys reordered: compare by key.)
  Json unknown = invoke(session, "window.__KAVO__.invoke('Is_Debug')");
  EXPECT_EQ(unknown["err"], "command Is_Debug not found");
  EXPECT_EQ(unknown["type"], "string");
  EXPECT_EQ(invoke(session, "window.__KAVO__.app.getName()"), Json({{"ok", title}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.app.getVersion()"),
            Json({{"ok", std::string(pages::kAppVersion)}}));
  Json refused = invoke(session, "window.__KAVO__.shell.open('file:///etc/passwd')");
  EXPECT_EQ(refused["err"], "Not allowed to open this address");
  EXPECT_EQ(refused["type"], "string");

  // The account commands through the bridge: argument errors answer the dispatcher's texts,
  // and a secret argument never reaches the launcher's diagnostics.
  const std::string key = "Key-of-the-window-test";
  Json wrong = invoke(session, "window.__KAVO__.invoke('set_auth_info', {authKey: '" + key +
                                   "', userName: 'bob', userNo: '5', characterCount: '3'})");
  EXPECT_EQ(wrong["err"],
            "invalid args `userNo` for command `set_auth_info`: invalid type: string \"5\", "
            "expected i32");
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('set_auth_info', {authKey: '" + key +
                                "', userName: 'bob', userNo: 2147483647, characterCount: '3'})"),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('has_auth_session')"), Json({{"ok", false}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('handle_logout')"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('handle_logout')"), Json({{"ok", nullptr}}));
  EXPECT_NE(launcher_trace().find("kavo-launcher: command set_auth_info"), std::string::npos);
  EXPECT_EQ(launcher_trace().find(key), std::string::npos);

  // A message that does not come from the injected script is refused.
  EXPECT_EQ(
      invoke(session,
             "window.webkit.messageHandlers.kavo.postMessage(JSON.stringify({token: 'guess',"
             " name: 'is_debug', args: {}}))"),
      Json({{"ok", R"({"err":"Refused: the call does not come from the launcher's page"})"}}));

  // Deeply nested arguments are refused while they are read, whoever sends them, and the
  // launcher goes on answering. (The page's own JSON.stringify gives up long before 100,000
  // levels; a message posted by hand carries them, about 200 KB of brackets.)
  const std::string too_deep =
      "Refused: the bridge message is not JSON: parse error: arrays and objects nested deeper "
      "than 64 levels";
  Json deep = invoke(session,
                     "(() => { let a = []; for (let i = 1; i < 1000; ++i) a = [a];"
                     " return window.__KAVO__.invoke('is_debug', a); })()");
  EXPECT_EQ(deep["err"], too_deep);
  EXPECT_EQ(invoke(session,
                   "window.webkit.messageHandlers.kavo.postMessage('{\"args\":' +"
                   " '['.repeat(100000) + ']'.repeat(100000) + ',\"token\":\"guess\"}')"),
            Json({{"ok", Json({{"err", too_deep}}).dump()}}));
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')"), Json({{"ok", false}}));

  // The policy blocks an inline script without the nonce; a path not in the table is a 404. An
  // inline script that may run does so as it is added; a blocked one reports the violation.
  Json blocked =
      run_async(session,
                "document.addEventListener('securitypolicyviolation', (e) =>"
                " done({ran: window.__inlineRan === true, refused: e.violatedDirective}));"
                "const s = document.createElement('script');"
                "s.textContent = 'window.__inlineRan = true';"
                "document.body.appendChild(s);"
                "if (window.__inlineRan === true) done({ran: true});");
  EXPECT_EQ(blocked["ran"], false) << blocked;
  EXPECT_TRUE(blocked["refused"].is_string() &&
              blocked["refused"].get<std::string>().starts_with("script-src"))
      << blocked;
  EXPECT_EQ(
      run_async(session, "fetch('/nope.js').then((r) => done(r.status), (e) => done(String(e)));"),
      404);

  // Navigation away from the app's origin is refused: the bridge never reaches another page.
  // The launcher's trace notes each refusal once it has been made.
  const std::size_t refusals = trace_count("kavo-launcher: navigation refused");
  run_async(session, "location.href = 'https://example.invalid/'; done(1);");
  EXPECT_TRUE(wait_until(
      [&] { return trace_count("kavo-launcher: navigation refused") > refusals; }, Bound::step))
      << launcher_trace();
  EXPECT_EQ(run_async(session, "done(location.origin + ' ' + typeof window.__KAVO__);"),
            "kavo://localhost object");

  screenshot("window-screen.png");

  // Close from the page ends the launcher; the window goes away.
  close_from_page(session);
  EXPECT_TRUE(wait_until(
      [&] {
        auto seen = find_window(display_, title);
        return !seen || !seen->viewable;
      },
      Bound::step));
  webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
}

TEST_F(WindowSmoke, LocalStorageLastsAcrossStarts) {
  start_driver();
  std::string first = new_session();
  ASSERT_FALSE(first.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start(1));
  EXPECT_EQ(run_async(first, "localStorage.setItem('kavo-e2e', 'kept'); done(1);"), 1);
  // Ended the way a player ends it: the page's close.
  close_from_page(first);
  EXPECT_TRUE(wait_until(
      [&] {
        auto seen = find_window(display_, std::string(pages::kAppName));
        return !seen || !seen->viewable;
      },
      Bound::step));
  webdriver("DELETE", "/session/" + first, {}, /*expect_ok=*/false);

  std::string second = new_session();
  ASSERT_FALSE(second.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start(2));
  EXPECT_EQ(run_async(second, "done(localStorage.getItem('kavo-e2e'));"), "kept");
  webdriver("DELETE", "/session/" + second, {}, /*expect_ok=*/false);
  EXPECT_TRUE(fs::exists(dir_ / "data" / std::string(pages::kAppIdentifier)));
}

// The parent of process `pid` (0 once it is gone).
int parent_of(int pid) {
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

// A process named `name` that descends from `root`, if there is one.
std::optional<int> descendant_named(int root, std::string_view name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_text(entry.path() / "comm");
    if (!comm.starts_with(name)) continue;
    for (int up = std::stoi(pid); up > 1; up = parent_of(up)) {
      if (up == root) return std::stoi(pid);
    }
  }
  return std::nullopt;
}

TEST_F(WindowSmoke, APageProcessThatEndsIsReportedWithItsReason) {
  start_driver();
  std::string session = new_session();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start());

  // Killed from outside, the page's process reads as a crash ("comm" holds 15 characters).
  std::optional<int> page = descendant_named(driver_->pid(), "WebKitWebProces");
  ASSERT_TRUE(page) << "no page process under the driver";
  ASSERT_EQ(kill(*page, SIGKILL), 0);
  EXPECT_TRUE(
      wait_until([&] { return trace_count("kavo-launcher: page process ended: it crashed") == 1; },
                 Bound::step))
      << launcher_trace();
  webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
}

TEST_F(WindowSmoke, NativeDialogsShowTheTextAsDataAndAnswerWhenClosed) {
  start_driver();
  std::string session = new_session();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start());

  // Format directives and markup in a failure text are shown as they stand: read as a format,
  // "%s%n" would crash the launcher.
  run_async(session,
            "window.__KAVO__.dialog.message('50% done %s%n <b>bold</b>', {title: 'Kavo message "
            "test', kind: 'error'}).then((v) => { window.__message = {v}; }, (e) => { "
            "window.__message = {e}; }); done(1);");
  ASSERT_TRUE(wait_until([&] { return shown(display_, "Kavo message test"); }, Bound::step));
  EXPECT_EQ(run_async(session, "done(window.__message === undefined);"), true)
      << "the promise settles only when the dialog is closed";
  ASSERT_TRUE(ask_to_close(display_, "Kavo message test"));
  EXPECT_TRUE(wait_until([&] { return !shown(display_, "Kavo message test"); }, Bound::step));
  EXPECT_TRUE(wait_until(
      [&] {
        return run_async(session, "done(window.__message || null);") == Json({{"v", nullptr}});
      },
      Bound::step));

  // The folder picker: cancelled, it answers null.
  run_async(session,
            "window.__KAVO__.dialog.open({directory: true, title: 'Kavo folder test', "
            "defaultPath: '/'}).then((v) => { window.__folder = {v}; }, (e) => { window.__folder "
            "= {e}; }); done(1);");
  ASSERT_TRUE(wait_until([&] { return shown(display_, "Kavo folder test"); }, Bound::step));
  ASSERT_TRUE(ask_to_close(display_, "Kavo folder test"));
  EXPECT_TRUE(wait_until(
      [&] {
        return run_async(session, "done(window.__folder || null);") == Json({{"v", nullptr}});
      },
      Bound::step));
  Json files = invoke(session, "window.__KAVO__.dialog.open({directory: false})");
  EXPECT_EQ(files["err"], "Only the choice of one folder is offered");

  // The launcher lived through all of it.
  EXPECT_EQ(invoke(session, "window.__KAVO__.invoke('is_debug')")["ok"], false);
  close_from_page(session);
  webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
}

TEST_F(WindowSmoke, LinksLeaveForTheDefaultBrowserOnlyWhenTheOpenRuleAllows) {
  // A stand-in for the user's browser: the desktop's default handler for web addresses, which
  // writes down what it was asked to open.
  const fs::path opened = dir_ / "opened.log";
  const fs::path browser = dir_ / "fake-browser";
  write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  fs::create_directories(dir_ / "data" / "applications");
  write_file(dir_ / "data" / "applications" / "fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(dir_ / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
             "x-scheme-handler/http=fake-browser.desktop\n");

  start_driver();
  std::string session = new_session();
  ASSERT_FALSE(session.empty()) << launcher_trace();
  ASSERT_TRUE(wait_for_page_start());

  // Through the shell's open function.
  EXPECT_EQ(invoke(session, "window.__KAVO__.shell.open('https://forum.example/t?a=1&b=$(x)')"),
            Json({{"ok", nullptr}}));
  Json refused = invoke(session, "window.__KAVO__.shell.open('https://a')");
  EXPECT_EQ(refused["err"], "Not allowed to open this address");

  // Through a link that opens a new window, clicked for real: it leaves for the browser; the
  // view neither navigates nor opens a window of its own.
  auto click_link = [&](const std::string& id, const std::string& href) {
    run_async(session, "const a = document.createElement('a'); a.id = '" + id + "'; a.href = '" +
                           href +
                           "'; a.target = '_blank'; a.textContent = 'link';"
                           "a.style.position = 'fixed'; a.style.left = '640px'; a.style.top = "
                           "'300px'; a.style.zIndex = '2147483647'; a.style.padding = '20px';"
                           "a.style.background = '#fff'; document.body.appendChild(a); done(1);");
    Json element = webdriver("POST", "/session/" + session + "/element",
                             {{"using", "css selector"}, {"value", "#" + id}});
    ASSERT_TRUE(element.is_object() && !element.empty()) << element;
    std::string element_id = element.begin().value().get<std::string>();
    webdriver("POST", "/session/" + session + "/element/" + element_id + "/click", Json::object());
  };
  click_link("allowed", "https://news.example/item/7");
  click_link("refused", "https://a");
  EXPECT_TRUE(wait_until(
      [&] {
        std::string log = read_text(opened);
        return log.find("https://news.example/item/7") != std::string::npos;
      },
      Bound::step))
      << read_text(opened);
  std::string log = read_text(opened);
  EXPECT_NE(log.find("https://forum.example/t?a=1&b=$(x)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("https://a\n"), std::string::npos) << log;
  EXPECT_EQ(run_async(session, "done(location.origin);"), "kavo://localhost");
  close_from_page(session);
  webdriver("DELETE", "/session/" + session, {}, /*expect_ok=*/false);
}

TEST_F(WindowSmoke, ClosingTheWindowEndsTheProcessWithCodeZero) {
  Child launcher({kLauncher.string()}, environment(), dir_ / "launcher.log", dir_.path());
  ASSERT_TRUE(launcher.started());
  const std::string title(pages::kAppName);
  ASSERT_TRUE(wait_until(
      [&] {
        auto seen = find_window(display_, title);
        return seen && seen->viewable;
      },
      Bound::start))
      << read_text(dir_ / "launcher.log");

  ASSERT_TRUE(ask_to_close(display_, title));
  EXPECT_EQ(launcher.wait(Bound::step), 0) << read_text(dir_ / "launcher.log");
}

TEST_F(WindowSmoke, WithTheAutoUpdateSwitchOnAFailedCheckStillShowsTheWindow) {
  // No update service is reachable from here: the check fails and the window must appear.
  Env env = environment();
  env.emplace_back("KAVO_QMO_LAUNCHER_AUTO_UPDATE", "true");
  Child launcher({kLauncher.string()}, env, dir_ / "launcher.log", dir_.path());
  ASSERT_TRUE(launcher.started());
  EXPECT_TRUE(
      wait_until([&] { return shown(display_, std::string(pages::kAppName)); }, Bound::start))
      << read_text(dir_ / "launcher.log");
  ASSERT_TRUE(ask_to_close(display_, std::string(pages::kAppName)));
  EXPECT_EQ(launcher.wait(Bound::step), 0);
}

TEST(WindowStart, WithoutADisplayItEndsWithAFatalMessage) {
  TempDir dir;
  Child launcher({kLauncher.string()},
                 Env{{"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"HOME", (dir / "home").string()},
                     {"XDG_DATA_HOME", (dir / "data").string()},
                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                     {"XDG_CACHE_HOME", (dir / "cache").string()}},
                 dir / "launcher.log", dir.path());
  ASSERT_TRUE(launcher.started());
  std::optional<int> code = launcher.wait(Bound::step);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(read_text(dir / "launcher.log").find("The launcher cannot run: no display"),
            std::string::npos)
      << read_text(dir / "launcher.log");
}

}  // namespace
}  // namespace kavo::testing
