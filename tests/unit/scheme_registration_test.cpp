/*
 * Checks how the launcher registers its link scheme with the desktop: the quoting of the Exec
 * value, the merge of the handler line into mimeapps.list, the refusal of paths a desktop entry
 * cannot hold, and the full registration against XDG folders inside a temporary directory. The
 * fixture points XDG_DATA_HOME and XDG_CONFIG_HOME below its own TempDir before any test body
 * runs, so register_url_scheme writes there. The string helpers are checked case by case and are
 * also fed their own output, to show that a second start changes nothing. The last test hands the
 * written entry to gio, when it is installed, and records what process actually starts.
 */
#include "platform/scheme_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

namespace kavo::platform {
namespace {

using kavo::testing::read_file;
using kavo::testing::ScopedEnv;
using kavo::testing::TempDir;
using kavo::testing::write_file;

// Reads an Exec value back the way a desktop reads it: the string escapes first, then the
// quoting rule into arguments, then "%%" as a literal '%'. Other field codes stay as they are.
std::vector<std::string> exec_arguments(std::string_view exec) {
  // First pass: a backslash takes the next character, turning s, n, t and r into space, newline,
  // tab and carriage return and keeping any other character as itself, while a backslash at the
  // very end stays. For example the characters "/x/\\$HOME" %u become "/x/\$HOME" %u.
  std::string text;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      text += exec[i];
      continue;
    }
    char next = exec[++i];
    text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  // Second pass: only a space ends an argument, and a double-quoted run adds to the current
  // argument with a backslash keeping the character after it, so "/x/\$HOME" becomes /x/$HOME. A
  // quoted run marks the argument as started, so an empty pair of quotes still yields an empty
  // argument.
  std::vector<std::string> args;
  std::string arg;
  bool in_arg = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else if (c == '"') {
      in_arg = true;
      // The loop stops on the closing quote, which the outer ++i then steps over; an unclosed
      // quote runs to the end of the text.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        arg += text[i];
      }
    } else {
      in_arg = true;
      arg += c;
    }
  }
  if (in_arg) args.push_back(arg);
  // Last pass: each "%%" collapses to one '%', while a single '%', as in %u, is left for the
  // comparison to see.
  for (std::string& a : args) {
    std::string plain;
    for (std::size_t i = 0; i < a.size(); ++i) {
      plain += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = plain;
  }
  return args;
}

TEST(SchemeExecLine, RunsExactlyTheExecutablePathWithTheLink) {
  struct Case {
    const char* name;
    std::string exe;
    std::string want_exec;
  };
  // Each want_exec is a C++ literal, so every backslash shown is doubled once more: the dollar
  // case stores two backslashes before $, one for the quoting rule and one for the string rule.
  // Single quotes, shell operators and UTF-8 bytes pass through unchanged inside the quotes.
  const std::vector<Case> cases = {
      {"plain", "/opt/kavo/kavo-launcher", "\"/opt/kavo/kavo-launcher\" %u"},
      {"space", "/home/a b/launcher", "\"/home/a b/launcher\" %u"},
      {"double quote", "/x/a\"b", "\"/x/a\\\\\"b\" %u"},
      {"dollar", "/x/$HOME", "\"/x/\\\\$HOME\" %u"},
      {"backtick", "/x/`id`", "\"/x/\\\\`id\\\\`\" %u"},
      // A literal backslash takes four: two for the quoting rule, doubled by the string rule.
      {"backslash", "/x/a\\b", "\"/x/a\\\\\\\\b\" %u"},
      {"percent", "/x/100%u", "\"/x/100%%u\" %u"},
      {"single quote and shell characters", "/x/it's;|&<>*?#()~", "\"/x/it's;|&<>*?#()~\" %u"},
      {"all together", "/t/a b\"c$d%e\\f`g/kavo",
       "\"/t/a b\\\\\"c\\\\$d%%e\\\\\\\\f\\\\`g/kavo\" %u"},
      {"UTF-8", "/home/j\xC3\xBCrgen/kavo", "\"/home/j\xC3\xBCrgen/kavo\" %u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exec = desktop_exec_value(c.exe);
    EXPECT_EQ(exec, c.want_exec);
    // Reading the value back must give exactly two arguments, the unchanged path and the field
    // code, so no character of the path can split it. In the percent case "/x/100%%u" reads back
    // as /x/100%u while the trailing %u stays a field code.
    EXPECT_EQ(exec_arguments(exec), (std::vector<std::string>{c.exe, "%u"}));
  }
}

TEST(SchemeHandlerList, KeepsEveryOtherLineAndHoldsOneHandlerLine) {
  // The one full line that the handler list must hold; each expected output below is built from
  // it.
  const std::string handler = std::string(kSchemeHandlerLine);
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The line goes into an existing [Default Applications] section right after its last entry and
  // ahead of any blank line. Otherwise a new section goes at the end, after a supplied line break
  // and a blank line, with no blank line when the input is empty. Only the key inside that section
  // matches, blanks around it included. Later copies are dropped, and every other byte is kept.
  const std::vector<Case> cases = {
      {"no file", "", "[Default Applications]\n" + handler + "\n"},
      {"other sections only", "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + handler +
           "\n"},
      {"no line break at the end", "[Added Associations]\ntext/plain=a.desktop;",
       "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + handler + "\n"},
      {"section without the handler: after its last entry, before the next section",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nx=y\n",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n" + handler +
           "\n\n[Added Associations]\nx=y\n"},
      {"empty section", "[Default Applications]\n", "[Default Applications]\n" + handler + "\n"},
      {"old handler replaced where it stands",
       "[Default Applications]\na=1\nx-scheme-handler/kavoquellmoor=old.desktop\nb=2\n",
       "[Default Applications]\na=1\n" + handler + "\nb=2\n"},
      {"blanks around the key",
       "[Default Applications]\n  x-scheme-handler/kavoquellmoor = old.desktop\n",
       "[Default Applications]\n" + handler + "\n"},
      {"later duplicates dropped, also in a repeated section",
       "[Default Applications]\nx-scheme-handler/kavoquellmoor=a\n[Other]\nk=v\n"
       "[Default Applications]\nx-scheme-handler/kavoquellmoor=b\n",
       "[Default Applications]\n" + handler + "\n[Other]\nk=v\n[Default Applications]\n"},
      {"the same key in another section is not ours",
       "[Added Associations]\nx-scheme-handler/kavoquellmoor=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/kavoquellmoor=other.desktop;\n\n"
       "[Default Applications]\n" +
           handler + "\n"},
      {"similar keys kept",
       "[Default Applications]\nx-scheme-handler/kavoquellmoorx=a\n#x-scheme-handler/"
       "kavoquellmoor=b\n",
       "[Default Applications]\nx-scheme-handler/kavoquellmoorx=a\n#x-scheme-handler/"
       "kavoquellmoor=b\n" +
           handler + "\n"},
      {"CRLF lines kept as they are", "[Default Applications]\r\ntext/html=f.desktop\r\n",
       "[Default Applications]\r\ntext/html=f.desktop\r\n" + handler + "\n"},
      {"bytes that are not UTF-8 kept", "\xFF\xFE=1\n",
       "\xFF\xFE=1\n\n[Default Applications]\n" + handler + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = with_scheme_handler(c.input);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(with_scheme_handler(once), once) << "a second start must write the same bytes";
  }
}

TEST(SchemeExePath, RefusesPathsADesktopEntryCannotHold) {
  // A valid UTF-8 path comes back unchanged, while invalid UTF-8 and the newline, carriage return,
  // tab and DEL characters give no value.
  EXPECT_EQ(check_exe_path("/opt/j\xC3\xBCrgen/kavo").value_or("<refused>"),
            "/opt/j\xC3\xBCrgen/kavo");
  for (const char* bad : {"/opt/\xFF/kavo", "/opt/a\nb/kavo", "/opt/a\rb", "/opt/a\tb", "/x\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_exe_path(bad).has_value());
  }
}

// Registration against temporary XDG folders.
class SchemeRegistration : public ::testing::Test {
 public:
  // Where registration should put the desktop entry, under the folder the fixture sets as
  // XDG_DATA_HOME; XdgFoldersCountOnlyWhenAbsolute checks the same layout.
  std::filesystem::path desktop() const {
    return dir_ / "data" / "applications" / "kavoquellmoor-launcher.desktop";
  }
  // The mimeapps.list that registration merges into, under the folder set as XDG_CONFIG_HOME.
  std::filesystem::path mimeapps() const { return dir_ / "config" / "mimeapps.list"; }

 protected:
  // Every file below `folder`, so a leftover temporary file shows up.
  static std::vector<std::string> files_in(const std::filesystem::path& folder) {
    // The names are sorted because directory_iterator gives no fixed order, and the listing does
    // not descend into subfolders.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before data_ and config_ so that it is constructed first: their initializers build
  // paths from it.
  TempDir dir_;
  // Points the data and config folders into the temporary directory, so registration writes its
  // files there.
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
};

TEST_F(SchemeRegistration, WritesBothFilesAndASecondStartRewritesThemIdentically) {
  // Starts from a list that already names an old launcher for the scheme and has a second section,
  // with a mode that shows whether the rewrite keeps permissions.
  write_file(mimeapps(),
             "[Default Applications]\n"
             "text/html=firefox.desktop\n"
             "x-scheme-handler/kavoquellmoor=old-launcher.desktop\n"
             "\n"
             "[Added Associations]\n"
             "image/png=eog.desktop;\n");
  ::chmod(mimeapps().c_str(), 0640);
  // The path holds a space, so the Exec line must quote it in the form desktop_exec_value
  // produces.
  const std::string want_desktop =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KAVO Velmor Quellmoor Launcher\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/kavoquellmoor;\n"
      "Exec=\"/opt/kavo dir/kavo-launcher\" %u\n";
  // Only the handler line changes, in place; the other entry, the blank line and the second
  // section stay as they were.
  const std::string want_mimeapps =
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/kavoquellmoor=kavoquellmoor-launcher.desktop\n"
      "\n"
      "[Added Associations]\n"
      "image/png=eog.desktop;\n";

  // Both runs must leave the same bytes, no temporary file beside either target, and the 0640 mode
  // set above.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(register_url_scheme(std::filesystem::path("/opt/kavo dir/kavo-launcher")));
    EXPECT_EQ(read_file(desktop()), want_desktop);
    EXPECT_EQ(read_file(mimeapps()), want_mimeapps);
    EXPECT_EQ(files_in(desktop().parent_path()),
              std::vector<std::string>{"kavoquellmoor-launcher.desktop"});
    EXPECT_EQ(files_in(mimeapps().parent_path()), std::vector<std::string>{"mimeapps.list"});
    // Masking with 0777 keeps only the permission bits and drops the file type bits of st_mode.
    struct stat info {};
    ASSERT_EQ(::stat(mimeapps().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the user's file keeps its permissions";
  }
}

// Replacing a file gives it a new inode; a file left alone keeps its own.
ino_t inode_of(const std::filesystem::path& path) {
  // lstat rather than stat, so a symlink reports its own inode and a link swapped for a regular
  // file shows as a change.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST_F(SchemeRegistration, FilesThatAlreadySayTheSameAreNotWrittenAgain) {
  const std::filesystem::path exe("/opt/kavo/kavo-launcher");
  ASSERT_TRUE(register_url_scheme(exe));
  // The inodes are taken after the first run; if the second run replaced either file, even with
  // identical bytes, its inode would differ.
  const ino_t desktop_inode = inode_of(desktop());
  const ino_t mimeapps_inode = inode_of(mimeapps());
  ASSERT_TRUE(register_url_scheme(exe));
  EXPECT_EQ(inode_of(desktop()), desktop_inode);
  EXPECT_EQ(inode_of(mimeapps()), mimeapps_inode);

  // A link that leads to the same entry is still replaced by a file of the launcher's own.
  const std::string entry = read_file(desktop());
  // The entry's exact bytes are moved behind a symlink, so only the kind of file differs from what
  // registration wants.
  write_file(dir_ / "elsewhere.desktop", entry);
  std::filesystem::remove(desktop());
  std::filesystem::create_symlink(dir_ / "elsewhere.desktop", desktop());
  // Equal content reached through a link is not enough: registration must leave a regular file
  // there, with the same bytes.
  ASSERT_TRUE(register_url_scheme(exe));
  EXPECT_FALSE(std::filesystem::is_symlink(desktop()));
  EXPECT_EQ(read_file(desktop()), entry);
}

TEST_F(SchemeRegistration, MovingTheExecutableRepointsTheEntry) {
  // No mimeapps.list exists beforehand, so after two runs it must hold one section with one
  // handler line, which shows the second run rewrote the line rather than adding a second one.
  ASSERT_TRUE(register_url_scheme(std::filesystem::path("/old/kavo-launcher")));
  ASSERT_TRUE(register_url_scheme(std::filesystem::path("/new/kavo-launcher")));
  EXPECT_NE(read_file(desktop()).find("Exec=\"/new/kavo-launcher\" %u\n"), std::string::npos);
  EXPECT_EQ(read_file(mimeapps()),
            "[Default Applications]\n" + std::string(kSchemeHandlerLine) + "\n");
}

TEST_F(SchemeRegistration, ALinkedMimeappsListStaysALink) {
  // A mimeapps.list kept in another folder and reached through a symlink.
  write_file(dir_ / "dotfiles" / "mimeapps.list", "[Default Applications]\na=b\n");
  std::filesystem::create_directories(mimeapps().parent_path());
  std::filesystem::create_symlink(dir_ / "dotfiles" / "mimeapps.list", mimeapps());

  ASSERT_TRUE(register_url_scheme(std::filesystem::path("/opt/kavo")));
  // Registration must write through the link: the link itself survives, and its target gains the
  // handler line after the section's last entry.
  EXPECT_TRUE(std::filesystem::is_symlink(mimeapps()));
  EXPECT_EQ(read_file(dir_ / "dotfiles" / "mimeapps.list"),
            "[Default Applications]\na=b\n" + std::string(kSchemeHandlerLine) + "\n");
}

TEST_F(SchemeRegistration, EachFailureStopsAtItsStepWithItsText) {
  struct Case {
    const char* name;
    // Receives the fixture so it can put an obstacle at the paths registration will use.
    std::function<void(const SchemeRegistration&)> arrange;
    // The executable path as registration receives it, a failed lookup included, so the first
    // step's error can be driven.
    Result<std::filesystem::path> exe;
    std::string want_prefix;
    // Whether a regular desktop entry must exist after the failure; it is true only for failures
    // at the mimeapps.list step, which shows the entry is written first and left in place.
    bool want_desktop;
  };
  // The cases follow the steps in order: the executable path check, then the desktop entry, then
  // mimeapps.list.
  const std::vector<Case> cases = {
      {"executable path unknown", [](auto&) {}, fail("No such file or directory"),
       "Failed to get current exe path for deep link registration: No such file or directory",
       false},
      {"path not UTF-8", [](auto&) {}, std::filesystem::path("/opt/\xFF/kavo"),
       "Failed to get current exe path for deep link registration: the path is not valid UTF-8",
       false},
      {"path with a line break", [](auto&) {}, std::filesystem::path("/opt/a\nExec=evil"),
       "Failed to get current exe path for deep link registration: the path holds a control "
       "character",
       false},
      // As root no folder is unwritable; a file where the folder should be fails the same way.
      {"applications folder cannot be made",
       [](const SchemeRegistration& t) { write_file(t.desktop().parent_path(), "a file"); },
       std::filesystem::path("/opt/kavo"), "Failed to create registry key for deep link: ", false},
      {"desktop entry path is a folder",
       [](const SchemeRegistration& t) { std::filesystem::create_directories(t.desktop()); },
       std::filesystem::path("/opt/kavo"), "Failed to create registry key for deep link: ", false},
      {"mimeapps.list is a folder",
       [](const SchemeRegistration& t) { std::filesystem::create_directories(t.mimeapps()); },
       std::filesystem::path("/opt/kavo"), "Failed to create command registry key: ", true},
      {"config folder cannot be made",
       [](const SchemeRegistration& t) { write_file(t.mimeapps().parent_path(), "a file"); },
       std::filesystem::path("/opt/kavo"), "Failed to create command registry key: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no data or config folder, so one case's leftovers cannot make the next
    // one fail or pass.
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::remove_all(dir_ / "config");
    c.arrange(*this);
    Status registered = register_url_scheme(c.exe);
    ASSERT_FALSE(registered);
    EXPECT_TRUE(registered.error().starts_with(c.want_prefix)) << registered.error();
    // A prefix ending in ": " must be followed by the underlying reason, not left bare.
    if (c.want_prefix.ends_with(": ")) {
      EXPECT_GT(registered.error().size(), c.want_prefix.size()) << "the reason follows";
    }
    EXPECT_EQ(std::filesystem::is_regular_file(desktop()), c.want_desktop);
    // No case may leave a mimeapps.list, since each failure happens at or before that step.
    EXPECT_FALSE(std::filesystem::is_regular_file(mimeapps()));
  }
}

TEST(SchemeFiles, XdgFoldersCountOnlyWhenAbsolute) {
  // HOME is set so that the fallback paths land inside the temporary directory.
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  {
    // A relative data folder and an empty config folder are both ignored, which gives the
    // HOME-based defaults under .local/share and .config.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv config("XDG_CONFIG_HOME", "");
    SchemeFiles files = scheme_files();
    EXPECT_EQ(files.desktop_entry, dir / "home" / ".local" / "share" / "applications" /
                                       "kavoquellmoor-launcher.desktop");
    EXPECT_EQ(files.mimeapps_list, dir / "home" / ".config" / "mimeapps.list");
  }
  {
    // Absolute values are used as given, with applications or mimeapps.list appended.
    ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
    ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config");
    SchemeFiles files = scheme_files();
    EXPECT_EQ(files.desktop_entry, "/xdg/data/applications/kavoquellmoor-launcher.desktop");
    EXPECT_EQ(files.mimeapps_list, "/xdg/config/mimeapps.list");
  }
}

// The desktop's own launcher runs the registered entry: the program that starts is exactly the
// path we wrote, and it gets the link as one argument.
TEST_F(SchemeRegistration, GioLaunchRunsExactlyThatPath) {
  if (!std::filesystem::exists("/usr/bin/gio")) GTEST_SKIP() << "gio is not installed";
  // GLib looks the program up before it expands field codes, so it cannot load an entry whose
  // path holds "%%"; that character is left to the exec_arguments check above.
  std::filesystem::path folder = dir_ / "a b\"c$d\\e`f";
  std::filesystem::path exe = folder / "kavo launcher";
  std::filesystem::path mark = dir_ / "mark";
  // The script records $0, the argument count and each argument, one per line, into a temporary
  // file that it then renames, so the mark is never seen half written.
  write_file(exe,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$0\" \"$#\" \"$@\" > \"$KAVO_TEST_MARK.tmp\"\n"
             "mv \"$KAVO_TEST_MARK.tmp\" \"$KAVO_TEST_MARK\"\n");
  // owner_all sets the mode to read, write and execute for the owner only, which makes the script
  // runnable.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  // The script reads the mark path from this variable, so the mark appears only if the launched
  // program inherits the test's environment.
  ScopedEnv mark_env("KAVO_TEST_MARK", mark.c_str());
  ASSERT_TRUE(register_url_scheme(exe));

  ASSERT_EQ(kavo::testing::run_program(
                {"gio", "launch", desktop().string(), "kavoquellmoor://auth?token=t"}),
            0);
  // gio may return before the launched program has run, so the test polls for the mark until a
  // deadline computed by scaled from 20 seconds.
  auto deadline =
      std::chrono::steady_clock::now() + kavo::testing::scaled(std::chrono::seconds(20));
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(mark)) << "the launched program never ran";
  // $0 must be the exact path written, followed by exactly one argument: the whole link.
  EXPECT_EQ(read_file(mark), exe.string() + "\n1\nkavoquellmoor://auth?token=t\n");
}

}  // namespace
}  // namespace kavo::platform
