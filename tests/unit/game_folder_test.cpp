// The game-folder commands in process: the folder comparison, the picker, and what a save does
// to the download state. The file cache lies beside the executable, so the state tests run in a
// copy of this binary in a folder of their own and never touch a cache other tests may be using.

#include "commands/game_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/reply.h"
#include "commands/dispatcher.h"
#include "platform/dialogs.h"
#include "state/download_state.h"
#include "support/process.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

namespace kavo::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// normalize_path removes only trailing '/' characters. Backslashes, letter case and inner doubled
// slashes stay as they are. A path made only of '/' keeps one, so "///" becomes "/", and an empty
// path stays empty.
TEST(GameFolderPaths, NormalizeRemovesOnlyTrailingSlashes) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"trailing slashes", "/games/Client///", "/games/Client"},
      {"letter case kept", "/Games/CLIENT", "/Games/CLIENT"},
      {"backslashes are name characters", "C:\\Games\\Client\\", "C:\\Games\\Client\\"},
      {"inner doubled slash kept", "/a//b/", "/a//b"},
      {"relative", "game/", "game"},
      {"root stays a folder", "/", "/"},
      {"only separators", "///", "/"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_path(c.input), c.want);
  }
}

// paths_differ returns true when there is no previous folder or it is empty. Otherwise it compares
// the two normalized texts exactly. So "/games/client//" equals "/games/client", "//" equals "/",
// and "/games/Client" counts as another folder.
TEST(GameFolderPaths, DifferUnlessEqualAfterTrailingSlashes) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no previous folder", std::nullopt, "/games/client", true},
      {"empty previous folder", "", "/games/client", true},
      {"same text", "/games/client", "/games/client", false},
      {"trailing slash only", "/games/client", "/games/client//", false},
      {"letter case names another folder", "/games/client", "/games/Client", true},
      {"backslash names another folder", "c:/games/client", "C:\\Games\\Client\\", true},
      {"root over no folder", "", "/", true},
      {"root written twice", "/", "//", false},
      {"another folder", "/games/a", "/games/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths_differ(c.previous, c.path), c.want);
  }
}

// Dispatches without waiting; the answer arrives on the future.
std::future<bridge::Answer> start(CommandContext& context, std::string_view name,
                                  const Json& args) {
  // The reply callback shares ownership of the promise, so the promise lives as long as the
  // callback, however long the command runs.
  auto promise = std::make_shared<std::promise<bridge::Answer>>();
  auto future = promise->get_future();
  // The reply carries the command's name. Its callback fulfils the promise with whatever answer
  // the command gives.
  dispatch_command(name, args, context,
                   bridge::Reply(std::string(name), [promise](bridge::Answer answer) {
                     promise->set_value(std::move(answer));
                   }));
  return future;
}

bridge::Answer run(CommandContext& context, std::string_view name, const Json& args) {
  // Waits at most the scaled 30 seconds. Running past that limit is recorded as a test failure.
  std::future<bridge::Answer> answer = start(context, name, args);
  EXPECT_EQ(answer.wait_for(kavo::testing::scaled(std::chrono::seconds(30))),
            std::future_status::ready);
  return answer.get();
}

// The picker is replaced by a stub that records each request and then blocks on one shared future.
// Every open picker stays blocked until the test sets the choice, and then they all return the
// same folder.
TEST(SelectGameFolder, OpenPickersHoldNoWorkerAndAnswerWhatTheUserChose) {
  struct Shown {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> requests;  // title, start
  };
  auto shown = std::make_shared<Shown>();
  std::promise<std::optional<std::string>> closed;
  // A shared_future allows get from many threads at once. A plain future allows only one get.
  std::shared_future<std::optional<std::string>> choice = closed.get_future().share();
  platform::set_folder_picker([shown, choice](std::string_view title, std::string_view start) {
    {
      std::lock_guard guard(shown->lock);
      shown->requests.emplace_back(title, start);
    }
    // Returns the same choice to every blocked picker once the promise is set.
    return choice.get();
  });
  testing::RecordingSink events;
  CommandContext context{events};

  // More open pickers than the pool has workers: another task must still be answered.
  const unsigned pickers = std::max(2u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::future<bridge::Answer>> answers;
  for (unsigned i = 0; i < pickers; ++i)
    answers.push_back(start(context, "select_game_folder", Json::object()));
  // This save is sent without a path, so it is refused. What matters is that an answer arrives
  // while every picker is still blocked.
  std::future<bridge::Answer> other = start(context, "save_game_path_to_config", Json::object());
  ASSERT_EQ(other.wait_for(kavo::testing::scaled(std::chrono::seconds(30))),
            std::future_status::ready);
  EXPECT_FALSE(other.get().has_value());

  // Setting the promise releases all the blocked pickers at once.
  closed.set_value("/home/user/Kavo Game");
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(kavo::testing::scaled(std::chrono::seconds(30))),
              std::future_status::ready);
    EXPECT_EQ(answer.get(), Json("/home/user/Kavo Game"));
  }
  {
    std::lock_guard guard(shown->lock);
    // One request per select_game_folder call shows that each command opened exactly one picker.
    ASSERT_EQ(shown->requests.size(), pickers);
    // The first request shows the title and the start folder "/" that the command passes to the
    // picker.
    EXPECT_EQ(shown->requests[0],
              std::make_pair(std::string("Select Kavo Game Folder"), std::string("/")));
  }

  // Cancelled by the user.
  platform::set_folder_picker(
      [](std::string_view, std::string_view) { return std::optional<std::string>(); });
  // The stub returns an empty optional, which the command turns into an error answer with fixed
  // text.
  bridge::Answer cancelled = run(context, "select_game_folder", Json::object());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "Folder selection cancelled or failed");
  // Clears the stub so later tests do not reach this test's picker.
  platform::set_folder_picker(nullptr);
  // Neither the selections nor the refused save sent an event to the sink.
  EXPECT_TRUE(events.events().empty());
}

// Marks the child run. Its value carries the temporary folder's path to the child.
constexpr const char* kChildFlag = "KAVO_GAME_FOLDER_STATE_CHILD";

// Runs only inside the copy started by SaveDropsTheOldFoldersDownloadState, whose folder holds
// the cache file and whose settings folder is fresh.
TEST(GameFolderStateChild, ChangeDropsStateAndNoChangeKeepsIt) {
  // Skipped in an ordinary run, where the flag is not set.
  if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs in a copy of this binary";
  // The cache path comes from the folder of the running executable, which is the copy the parent
  // placed next to file_cache.json.
  const fs::path cache = fs::read_symlink("/proc/self/exe").parent_path() / "file_cache.json";
  // The game folder name contains a space.
  const fs::path folder = fs::path(std::getenv(kChildFlag)) / "Game Folder";
  fs::create_directories(folder);
  testing::RecordingSink events;
  CommandContext context{events};

  // A change: every step runs, and the event carries the text as sent.
  state::DOWNLOADED_BYTES.store(4096);
  state::DOWNLOAD_CANCELLED.store(false);
  ASSERT_TRUE(fs::exists(cache));
  // Two trailing slashes are sent, so the event payload can be compared with the exact text, not
  // the normalized one.
  const std::string sent = folder.string() + "//";
  EXPECT_EQ(run(context, "save_game_path_to_config", {{"path", sent}}), Json(nullptr));
  EXPECT_TRUE(state::DOWNLOAD_CANCELLED.load());
  EXPECT_EQ(state::DOWNLOADED_BYTES.load(), 0u);
  // symlink_status counts even a dangling link as present, so this checks that the cache file is
  // really gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "game_path_changed");
  EXPECT_EQ(events.events()[0].payload, Json(sent));

  // The same folder without its trailing slashes: stored again, but nothing else happens.
  state::DOWNLOADED_BYTES.store(77);
  state::DOWNLOAD_CANCELLED.store(false);
  write_file(cache, "{}");
  // The previous save stored folder + "//". This path normalizes to the same text, so paths_differ
  // is false and only the stored path is written.
  EXPECT_EQ(run(context, "save_game_path_to_config", {{"path", folder.string()}}), Json(nullptr));
  EXPECT_FALSE(state::DOWNLOAD_CANCELLED.load());
  EXPECT_EQ(state::DOWNLOADED_BYTES.load(), 77u);
  EXPECT_EQ(read_file(cache), "{}");
  EXPECT_EQ(events.events().size(), 1u);  // nothing since

  // A refused folder changes nothing either.
  bridge::Answer refused =
      run(context, "save_game_path_to_config", {{"path", (folder / "x").string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The specified path does not exist");
  EXPECT_FALSE(state::DOWNLOAD_CANCELLED.load());
  EXPECT_EQ(state::DOWNLOADED_BYTES.load(), 77u);
  EXPECT_EQ(read_file(cache), "{}");
  EXPECT_EQ(events.events().size(), 1u);  // nothing since
}

// Copies this binary into temp/bin with a cache file next to it. The copy runs with the child
// flag, an empty XDG_CONFIG_HOME and the temporary folder as its working directory, and its filter
// selects only the child case.
TEST(GameFolderState, SaveDropsTheOldFoldersDownloadState) {
  if (std::getenv(kChildFlag) != nullptr) GTEST_SKIP() << "the copy runs only the child case";
  TempDir temp;
  const fs::path copy = temp / "bin" / "unit_game_folder";
  testing::place_program(fs::read_symlink("/proc/self/exe"), copy);
  // The cache has content, so the child can see it being removed.
  write_file(temp / "bin" / "file_cache.json", R"({"a":{"hash":"x"}})");

  testing::ProgramOptions options;
  options.output = temp / "child.log";
  options.env = {{kChildFlag, temp.path().string()},
                 {"XDG_CONFIG_HOME", (temp / "config").string()}};
  options.cwd = temp.path();
  auto exit_code =
      testing::run_program({copy.string(), "--gtest_filter=GameFolderStateChild.*"}, options);
  // An empty result means the program could not be run at all. Its error text is printed.
  ASSERT_TRUE(exit_code.has_value()) << exit_code.error();
  EXPECT_EQ(*exit_code, 0) << read_file(temp / "child.log");
  // Exit code 0 alone would also come from a child whose only test was skipped. The passed count
  // of 1 proves that the child case actually ran.
  EXPECT_NE(read_file(temp / "child.log").find("[  PASSED  ] 1 test"), std::string::npos)
      << read_file(temp / "child.log");
}

}  // namespace
}  // namespace kavo::commands
