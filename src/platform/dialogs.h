#pragma once

// Native dialogs over the launcher's window, for code that is not the window shell (command
// bodies on the blocking pool). Without a running window (the headless runner) they answer
// that nothing could be shown.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::platform {

// Opens the system's folder picker (folders only) with `title`, starting in `start`, and waits
// until the user closes it. The chosen folder, or none when it was cancelled or could not be
// shown. Blocks: call it from the blocking pool, never from the window's thread (there it
// answers none at once rather than wait for itself).
std::optional<std::string> pick_folder(std::string_view title, std::string_view start);

// The window shell registers how it shows the picker while it runs, and removes it (an empty
// function) when it ends.
using FolderPicker =
    std::function<std::optional<std::string>(std::string_view title, std::string_view start)>;
void set_folder_picker(FolderPicker picker);

// Asks a yes/no question over the launcher's window (the updater's "install now?") and waits
// for the answer: true only when the user chose yes; false when they said no, closed it, or no
// window could show it. Blocks like pick_folder: call it from the blocking pool.
bool ask_yes_no(std::string_view title, std::string_view text);

// The window shell registers how it asks while it runs, and removes it (an empty function)
// when it ends. The text is shown as plain text, never as markup or a format.
using QuestionAsker = std::function<bool(std::string_view title, std::string_view text)>;
void set_question_asker(QuestionAsker asker);

}  // namespace kavo::platform
