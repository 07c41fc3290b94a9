// The window shell's parts that need no display: the pages' URI scheme, the bridge messages and
// answers, the event script (run by a real script engine), and the FIFO to the window's thread.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pages/assets.h"
#include "pages/content_policy.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"
#include "window/gtk/window_shell_queue.h"
#include "window/window_shell_protocol.h"

namespace kavo::window::webview {
namespace {

using testing::TempDir;
using testing::write_file;

// Looks up a response header by exact, case-sensitive name and returns the first match's value. An
// absent header gives an empty string, so the tests use empty() to mean "not sent".
std::string header(const PageResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// Pulls the first quoted 'nonce-…' token out of a policy and returns the part after the dash. For
// example, a policy holding script-src 'nonce-ab+/=' gives ab+/=. A policy with no such token
// gives an empty string, which the callers treat as a failure.
std::string nonce_of(const std::string& policy) {
  std::smatch match;
  static const std::regex kNonce("'nonce-([A-Za-z0-9+/=]+)'");
  return std::regex_search(policy, match, kNonce) ? match[1].str() : std::string();
}

TEST(PageScheme, EveryFileOfTheTableIsServedWithTheTypeOfItsExtension) {
  const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".webp", "image/webp"},    {".ico", "image/x-icon"},
  };
  std::vector<std::string_view> paths = pages::asset_paths();
  // Stops the test if the table is empty, since the loop below would otherwise pass without
  // checking anything.
  ASSERT_FALSE(paths.empty());
  for (std::string_view path : paths) {
    SCOPED_TRACE(std::string(path));
    PageResponse response = page_response("kavo://localhost" + std::string(path));
    EXPECT_EQ(response.status, 200);
    std::string extension = std::filesystem::path(path).extension().string();
    // Files whose extensions are not in kTypes are served, but their MIME type is left unchecked.
    if (kTypes.contains(extension)) {
      EXPECT_EQ(response.mime, kTypes.at(extension));
    }
    bool html = extension == ".html";
    // Only pages get a policy: an .html response must carry Content-Security-Policy, and any other
    // file must not.
    EXPECT_EQ(!header(response, "Content-Security-Policy").empty(), html);
    // Everything but a page goes out byte for byte as the table holds it.
    if (!html) {
      // Page bodies are left out of this check because each load rewrites them with a fresh nonce,
      // as the nonce test below shows.
      EXPECT_EQ(response.body, pages::find_asset(path)->body);
    }
  }
}

TEST(PageScheme, AnythingOutsideTheTableOrTheOriginIsA404) {
  struct Case {
    std::string name;
    std::string uri;
    int status;
  };
  const std::vector<Case> cases = {
      {"query and fragment dropped", "kavo://localhost/index.html?x=1#y", 200},
      {"not in the table", "kavo://localhost/nope.js", 404},
      {"the root itself", "kavo://localhost/", 404},
      {"climbing out", "kavo://localhost/../index.html", 404},
      {"encoded climb", "kavo://localhost/%2E%2E/index.html", 404},
      {"a file of the system", "kavo://localhost/etc/passwd", 404},
      {"another host", "kavo://evil.example/index.html", 404},
      {"a host that only starts alike", "kavo://localhost.evil/index.html", 404},
      {"user info", "kavo://localhost@evil/index.html", 404},
      {"no path", "kavo://localhost", 404},
      {"another scheme", "https://localhost/index.html", 404},
      {"empty", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageResponse response = page_response(c.uri);
    EXPECT_EQ(response.status, c.status);
    // A 404 carries nothing beyond its status and reason, so it has no body and no headers, not
    // even a policy or a cache header.
    if (c.status == 404) {
      EXPECT_EQ(response.reason, "Not Found");
      EXPECT_TRUE(response.body.empty());
      EXPECT_TRUE(response.headers.empty());
    }
  }
}

// Loads the same page twice to show that the nonce is made per response, not once per process.
TEST(PageScheme, EveryPageLoadGetsItsOwnNonceInPolicyAndTags) {
  PageResponse first = page_response("kavo://localhost/index.html");
  PageResponse second = page_response("kavo://localhost/index.html");
  for (const PageResponse* response : {&first, &second}) {
    std::string policy = header(*response, "Content-Security-Policy");
    std::string nonce = nonce_of(policy);
    ASSERT_FALSE(nonce.empty()) << policy;
    // The policy the page gets is the policy for its nonce, and the tags carry that nonce.
    EXPECT_EQ(policy, pages::content_security_policy(nonce));
    EXPECT_NE(response->body.find("nonce=\"" + nonce + "\""), std::string::npos);
    // Every placeholder in the page must have been replaced: a tag left with the placeholder would
    // carry no valid nonce.
    EXPECT_EQ(response->body.find(pages::kNoncePlaceholder), std::string::npos);
    EXPECT_EQ(header(*response, "Cache-Control"), "no-store");
  }
  // Two loads must not share a nonce.
  EXPECT_NE(nonce_of(header(first, "Content-Security-Policy")),
            nonce_of(header(second, "Content-Security-Policy")));
}

TEST(BridgeMessage, OnlyTheTopFramePageOfOurOriginIsHeard) {
  // A token is 32 characters long and differs on each call.
  const std::string token = new_bridge_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());

  const std::string good = R"({"token":")" + token + R"(","name":"is_debug","args":{}})";
  struct Case {
    std::string name;
    std::string text;
    std::string view_uri;
    std::string expected_token;
    // An empty want_error marks the one case that must be accepted. Every other case names the
    // exact refusal text.
    std::string want_error;  // empty: accepted
  };
  const std::string kNotOurs = "Refused: the call does not come from the launcher's page";
  const std::string kTooDeep =
      "Refused: the bridge message is not JSON: parse error: arrays and objects nested deeper "
      "than 64 levels";
  // The parse-error columns are built from the token's length, so these cases hold for any token
  // the call returns.
  const std::vector<Case> cases = {
      {"our page", good, "kavo://localhost/index.html#home", token, ""},
      {"another origin in the view", good, "https://evil.example/", token, kNotOurs},
      {"a look-alike origin", good, "kavo://localhost.evil/index.html", token, kNotOurs},
      {"a file dropped on the view", good, "file:///tmp/x.html", token, kNotOurs},
      {"no address yet", good, "", token, kNotOurs},
      {"a frame without the token", R"({"name":"is_debug","args":{}})",
       "kavo://localhost/index.html", token, kNotOurs},
      {"a wrong token", R"({"token":"00000000000000000000000000000000","name":"is_debug"})",
       "kavo://localhost/index.html", token, kNotOurs},
      {"a token of another kind", R"({"token":1,"name":"is_debug"})", "kavo://localhost/index.html",
       token, kNotOurs},
      {"no token made", R"({"token":"","name":"is_debug"})", "kavo://localhost/index.html", "",
       kNotOurs},
      {"not JSON", "is_debug", "kavo://localhost/index.html", token,
       "Refused: the bridge message is not JSON: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal"},
      // The add-account dialog shows the refusal: nothing of the password may be in it.
      {"a password with a lone surrogate",
       R"({"token":")" + token +
           R"(","name":"login","args":{"username":"u","password":"SECRET-\ud800-"}})",
       "kavo://localhost/index.html", token,
       "Refused: the bridge message is not JSON: parse error at line 1, column " +
           std::to_string(token.size() + 76) +
           ": syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must "
           "be followed by U+DC00..U+DFFF"},
      {"a message cut off in a password",
       R"({"token":")" + token + R"(","name":"login","args":{"username":"u","password":"SECRET-)",
       "kavo://localhost/index.html", token,
       "Refused: the bridge message is not JSON: parse error at line 1, column " +
           std::to_string(token.size() + 70) +
           ": syntax error while parsing value - invalid string: missing closing quote"},
      // Copying or comparing such a value would recurse 100,000 times and take the window's
      // thread with it: it is refused while it is read.
      {"arguments nested 100,000 deep",
       R"({"token":")" + token + R"(","name":"is_debug","args":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}",
       "kavo://localhost/index.html", token, kTooDeep},
      {"a name nested 100,000 deep", R"({"name":)" + std::string(100'000, '[') + "}",
       "kavo://localhost/index.html", token, kTooDeep},
      {"a JSON array", "[]", "kavo://localhost/index.html", token,
       "Refused: the bridge message is not a JSON object"},
      {"no name", R"({"token":")" + token + R"("})", "kavo://localhost/index.html", token,
       "Refused: the bridge message names no command"},
      {"a name of another kind", R"({"token":")" + token + R"(","name":5})",
       "kavo://localhost/index.html", token, "Refused: the bridge message names no command"},
  };
  // Each refusal is checked against its exact text, and also for the absence of "SECRET". That
  // second check applies to every case, not just the password ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BridgeMessage> message = read_bridge_message(c.text, c.view_uri, c.expected_token);
    if (c.want_error.empty()) {
      ASSERT_TRUE(message) << message.error();
      EXPECT_EQ(message->name, "is_debug");
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), c.want_error);
      // The refusal text is what the dialog shows, so no part of a submitted password may appear
      // in it.
      EXPECT_EQ(message.error().find("SECRET"), std::string::npos);
    }
  }
}

// The arguments object is kept as parsed, and a message without args gets an empty object rather
// than null.
TEST(BridgeMessage, ArgumentsKeepTheirOrderAndAbsentArgumentsAreAnEmptyObject) {
  const std::string token = new_bridge_token();
  auto message = read_bridge_message(
      R"({"token":")" + token + R"(","name":"set_auth_info","args":{"z":1,"a":[2],"m":null}})",
      "kavo://localhost/index.html", token);
  ASSERT_TRUE(message);
  // The keys come back as z, a, m, in the order they were sent. A key-sorting object type would
  // give a, m, z and fail here.
  EXPECT_EQ(message->args.dump(), R"({"z":1,"a":[2],"m":null})");

  auto bare = read_bridge_message(R"({"token":")" + token + R"(","name":"is_debug"})",
                                  "kavo://localhost/index.html", token);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object());
}

// answer_text wraps a value as {"ok":…} and an error as {"err":…}. An invalid 0xFF byte in an
// error text becomes U+FFFD (EF BF BD), so the answer is still valid JSON.
TEST(BridgeAnswer, IsJsonTextAndSurvivesBytesThatAreNotUtf8) {
  EXPECT_EQ(answer_text(Json::parse(R"({"b":1,"a":"x"})")), R"({"ok":{"b":1,"a":"x"}})");
  EXPECT_EQ(answer_text(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(answer_text(fail("command nope not found")), R"({"err":"command nope not found"})");
  // A server text with a broken byte still answers, with the byte replaced.
  std::string text = answer_text(fail(std::string("bad \xff byte")));
  Json parsed = Json::parse(text);
  EXPECT_EQ(parsed["err"], "bad \xEF\xBF\xBD byte");
}

// Runs node on the script synchronously, finding it on PATH, and returns its stdout. If the spawn
// fails, it returns the GLib error text or "spawn failed" instead. The EXPECT fails the test on a
// spawn failure or a non-zero exit and prints stderr, but the output is still returned.
std::string run_node(const std::filesystem::path& script) {
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  std::string path = script.string();
  const gchar* argv[] = {"node", path.c_str(), nullptr};
  bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                          nullptr, &out, &err, &status, &error);
  // stdout is copied into a std::string before g_free releases GLib's buffer.
  std::string result = ran ? out : (error != nullptr ? error->message : "spawn failed");
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << result << (err ? err : "");
  g_free(out);
  g_free(err);
  g_clear_error(&error);
  return result;
}

// Each payload field and the event name is built to escape a string literal or a script tag if
// pasted raw. The harness defines a fake _emit that records the name and the JSON-parsed payload,
// then prints the calls and whether pwned was ever set.
TEST(EventScript, DeliversNameAndPayloadAsDataInARealScriptEngine) {
  // Server texts (news titles, error bodies) that would break out of a pasted-in script.
  Json payload = Json::object();
  payload["title"] = "\"); globalThis.pwned = true; (\"";
  payload["html"] = "</script><script>pwned=1</script>";
  // U+2028 and U+2029 end a line inside an older JavaScript string literal, so they must be
  // escaped like a newline.
  payload["lines"] = "a\u2028b\u2029c\nd";
  payload["quote"] = "it's `tick` ${x} \\";
  payload["number"] = 12;
  payload["list"] = Json::array({nullptr, true, 1.5});
  const std::string name = "file_check_progress\"); pwned=(\"";

  TempDir dir;
  std::string script =
      "const calls = [];\n"
      "globalThis.window = { __KAVO__: { _emit: (n, p) => calls.push([n, JSON.parse(p)]) } };\n" +
      event_script(name, payload) +
      "\nprocess.stdout.write(JSON.stringify({calls, pwned: globalThis.pwned === true}));\n";
  write_file(dir / "emit.js", script);
  // Parsing only the harness's own output line works because event_script itself prints nothing to
  // stdout.
  Json result = Json::parse(run_node(dir / "emit.js"));

  // Exactly one call must arrive, with the name and payload equal to what went in, and no injected
  // code may have run.
  EXPECT_EQ(result["pwned"], false);
  ASSERT_EQ(result["calls"].size(), 1u);
  EXPECT_EQ(result["calls"][0][0], name);
  EXPECT_EQ(result["calls"][0][1], payload);
}

// With no __KAVO__ object on window, the event script must neither throw nor exit, or run_node
// would not get "ok" and a zero exit status.
TEST(EventScript, DoesNothingBeforeTheBridgeExists) {
  TempDir dir;
  write_file(dir / "early.js", "globalThis.window = {};\n" + event_script("x", Json(nullptr)) +
                                   "\nprocess.stdout.write('ok');\n");
  EXPECT_EQ(run_node(dir / "early.js"), "ok");
}

// Runs a GLib main loop on its own thread, as the window's thread does.
class MainLoopThread {
 public:
  // Creates a private context and its loop. The thread makes the context its thread default before
  // running it, and the constructor spins until the loop reports running, so tests can post work
  // as soon as construction ends.
  MainLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  // Quitting alone would not wake a loop blocked in poll, hence the wakeup. The thread is joined
  // before the unrefs so it no longer touches the loop or context when they are freed.
  ~MainLoopThread() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Runs `fn` on the loop as its own source, the way WebKit calls a message handler: not as a
// task of the queue.
void invoke_on(GMainContext* context, std::function<void()> fn) {
  // The heap copy of fn is owned by GLib from here on. The destroy notify deletes it once the
  // one-shot source has run, and returning G_SOURCE_REMOVE makes it run only once.
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Eight producers post 500 tasks each. Every id divisible by 7 goes through invoke_on, posting and
// draining on the loop thread as a handler would, while the rest post directly from the producer.
TEST(MainLoopQueue, RunsEverythingOnTheWindowThreadInTheOrderItWasProduced) {
  MainLoopThread loop;
  MainLoopQueue queue(loop.context());

  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // Holding the lock across both the record and the post makes the order of produced equal to the
  // order the posts entered the queue.
  std::mutex order_lock;  // production order = the order posts were made under this lock
  std::vector<int> produced;
  std::vector<int> ran;  // only the loop thread appends
  std::atomic<int> wrong_thread{0};
  std::atomic<int> finished{0};  // publishes `ran` to this thread
  std::thread::id loop_thread;
  // The first task records the loop's thread id. Tasks queued after it compare against this id
  // once they run.
  queue.post([&] { loop_thread = std::this_thread::get_id(); });

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids are unique across threads. For example, t=2 and i=3 give 1003, and 1003 % 7 is 2, so
        // it is a direct post.
        int id = t * kEach + i;
        std::lock_guard guard(order_lock);
        produced.push_back(id);
        if (id % 7 == 0) {
          // Like a message handler: it posts an inline answer and drains at once, on the
          // window's thread, while workers keep posting.
          invoke_on(loop.context(), [&, id] {
            queue.post([&, id] {
              ran.push_back(id);
              ++finished;
            });
            queue.drain();
          });
        } else {
          queue.post([&, id] {
            if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
            ran.push_back(id);
            ++finished;
          });
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // Waits up to a scaled 30 s, checking finished every millisecond.
  auto give_up = std::chrono::steady_clock::now() + kavo::testing::scaled(std::chrono::seconds(30));
  while (finished < kThreads * kEach && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Reading finished here pairs with its increments, so ran is complete and visible before its
  // size is compared.
  ASSERT_EQ(finished, kThreads * kEach);
  EXPECT_EQ(wrong_thread, 0);
  ASSERT_EQ(ran.size(), produced.size());
  // A drained inline answer lands behind everything posted before its handler ran, so the
  // handler-style entries may only move later, never ahead of anything.
  std::vector<int> expected_plain;
  // Dropping the handler-style ids from both lists leaves the direct posts, which must have run in
  // exactly the order they were produced.
  std::vector<int> ran_plain;
  for (int id : produced)
    if (id % 7 != 0) expected_plain.push_back(id);
  for (int id : ran)
    if (id % 7 != 0) ran_plain.push_back(id);
  EXPECT_EQ(ran_plain, expected_plain);
}

// A blocker holds the loop while the handler is scheduled and an event is posted after it.
// Draining inside the handler must then run the earlier event first, then the inline answer, and
// both before the handler returns.
TEST(MainLoopQueue, AnInlineAnswerDrainedByTheHandlerComesAfterEarlierEvents) {
  MainLoopThread loop;
  MainLoopQueue queue(loop.context());
  std::vector<std::string> page;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  // Hold the window's thread while a page message arrives and, just after it, a worker emits an
  // event: the handler runs while the event is still queued.
  invoke_on(loop.context(), [&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // This source is queued behind the blocker, so by the time it runs, the event posted just below
  // is already waiting in the queue.
  invoke_on(loop.context(), [&] {
    queue.post([&] { page.push_back("answer: inline"); });
    queue.drain();
    page.push_back("handler returned");
    done = true;
  });
  queue.post([&] { page.push_back("event: progress"); });
  // The blocker is released only after the event is queued, which fixes the order the expected
  // vector checks.
  go = true;
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(page,
            (std::vector<std::string>{"event: progress", "answer: inline", "handler returned"}));
}

// After close, neither a task already queued nor one posted later may run, so runs must stay at 0.
TEST(MainLoopQueue, AfterCloseQueuedAndLaterTasksAreDropped) {
  MainLoopThread loop;
  MainLoopQueue queue(loop.context());
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  // Holds the window's thread so the next task is still queued when the window goes away.
  queue.post([&] {
    // holding tells the test thread that the loop is inside this task, so the next post is
    // certainly still queued when close is called.
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  queue.post([&] { ++runs; });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Close is called while the first task still occupies the loop thread.
  queue.close();
  queue.post([&] { ++runs; });
  release = true;

  std::atomic<bool> settled{false};
  // A second queue on the same loop gives a task that can only run once the released task has
  // returned. Waiting for it lets the loop reach anything still pending before runs is checked.
  MainLoopQueue probe(loop.context());
  probe.post([&] { settled = true; });
  while (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace kavo::window::webview
