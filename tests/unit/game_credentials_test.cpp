// The credentials per game process, the account slots, the job queue of the server-list
// service and the UTF-16LE encoding the game client reads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kavolib/game/state.h"
#include "kavolib/game/window.h"
#include "kavolib/global_credentials.h"
#include "runtime/job_queue.h"
#include "support/log_capture.h"

namespace kavolib {
namespace {

using kavo::testing::log_has;

// Builds a record whose fields are all fixed except the account and the ticket, so each test
// changes only what it checks. The default ticket "T" is for tests that never read it.
Credentials record(std::string account, std::string ticket = "T") {
  return Credentials{.account_name = std::move(account),
                     .characters_count = "3|2801,3",
                     .session_ticket = std::move(ticket),
                     .game_language = "GER",
                     .executable_path = "/g/Binaries/KAVO.exe"};
}

// Credentials live in one process-wide table, so each step relies on the ones before it. The empty
// "Known PIDs: []" in the first warning shows the table starts empty, which the later counts of 1
// and 2 depend on.
TEST(GlobalCredentials, StoreLookupAndRemoveByProcess) {
  // Capturing starts before the first call, so log_has can see the warning from the failed lookup
  // of 4242.
  kavo::testing::capture_log();
  EXPECT_FALSE(lookup_credentials(4242));
  EXPECT_TRUE(log_has("WARN - Credential lookup failed for PID 4242. Known PIDs: []"));

  store_credentials(10, record("4711", "first"));
  store_credentials(10, record("4711", "second"));  // the same pid again: the later one wins
  // A count of 1 after two stores for pid 10 shows that the second store replaced the record
  // instead of adding one.
  EXPECT_EQ(credentials_count(), 1u);
  EXPECT_EQ(lookup_credentials(10)->session_ticket, "second");
  EXPECT_TRUE(log_has("INFO - Stored credentials for PID 10 (account: 4711)"));

  store_credentials(11, record("-5"));
  EXPECT_FALSE(lookup_credentials(12));
  // The order of the known PIDs in the warning is not fixed, so both orders are accepted.
  EXPECT_TRUE(log_has("Known PIDs: [10, 11]") || log_has("Known PIDs: [11, 10]"));

  // Removing a pid that was never stored only logs a warning. The count stays at 2.
  remove_credentials(99);
  EXPECT_TRUE(log_has("WARN - Tried to remove credentials for PID 99 but none were stored"));
  EXPECT_EQ(credentials_count(), 2u);
  remove_credentials(10);
  EXPECT_TRUE(log_has("INFO - Removed credentials for PID 10"));
  EXPECT_EQ(credentials_count(), 1u);
  EXPECT_FALSE(lookup_credentials(10));
  EXPECT_EQ(lookup_credentials(11)->account_name, "-5");

  // Only what the check calls ended goes.
  store_credentials(12, record("7"));
  // The callback is asked about each stored pid. Only pid 12 is reported as ended, so exactly one
  // record is removed, the return value is 1, and pid 11 stays.
  EXPECT_EQ(remove_ended_credentials([](std::uint32_t pid) { return pid == 12; }), 1u);
  EXPECT_FALSE(lookup_credentials(12));
  EXPECT_TRUE(lookup_credentials(11));
  // Every captured line is checked for "second", the ticket stored for pid 10. The account name
  // may appear in the log, but the ticket must not.
  for (const std::string& line : kavo::testing::log_lines())
    EXPECT_EQ(line.find("second"), std::string::npos) << "a session ticket reached the log";
}

// Only the second write's language "FRA" and count "x" can be read back. The path is the same in
// both records, so it shows nothing about which write won.
TEST(AccountSlots, HoldTheMostRecentLaunch) {
  game::write_account_slots(record("1"));
  Credentials later = record("2");
  later.game_language = "FRA";
  later.characters_count = "x";
  game::write_account_slots(later);
  EXPECT_EQ(game::slot_game_language(), "FRA");
  EXPECT_EQ(game::slot_characters_count(), "x");
  EXPECT_EQ(game::slot_executable_path(), "/g/Binaries/KAVO.exe");
}

// The test needs the flag to be false when it starts. exchange returns the old value, so among the
// 16 threads only the one that swaps false for true increments `first`.
TEST(WindowCreatedFlag, ExactlyOneOfManySimultaneousLaunchesSeesFalse) {
  std::atomic<int> first = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (!game::IPC_WINDOW_CREATED().exchange(true)) ++first;
    });
  }
  // Destroying the jthreads joins them, so every increment has happened before the count is
  // checked.
  threads.clear();
  EXPECT_EQ(first, 1);
}

TEST(JobQueue, DeliversInOrderAndEndsWithTheLastSender) {
  using Queue = kavo::runtime::JobQueue<int>;
  // make returns a sender and a receiver that are connected to each other.
  auto [sender, receiver] = Queue::make();
  // Senders can be copied. The queue stays open while any copy is alive, which is why destroying
  // the original at the next line does not end it.
  std::optional<Queue::Sender> copy = sender;
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(copy->send(2));
  { Queue::Sender gone = std::move(sender); }
  // The receiver blocks on this thread. It gets 3, and then the end, only after the last sender is
  // dropped here.
  std::jthread last([&] {
    copy->send(3);
    copy.reset();  // the last sender: the receiver takes what is left, then sees the end
  });
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), 3);
  // nullopt means every sender is gone and the queue is empty. Items still queued are delivered
  // before it.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(JobQueue, ASendAfterTheReceiverWentFails) {
  using Queue = kavo::runtime::JobQueue<int>;
  auto [sender, receiver] = Queue::make();
  { Queue::Receiver gone = std::move(receiver); }
  // Once the receiver has been destroyed, send returns false instead of queueing the item.
  EXPECT_FALSE(sender.send(1));
}

// Each output character is a 16-bit unit written as two bytes, low byte first, so "4711" becomes 8
// bytes. The character above the BMP becomes two units, which is 4 bytes.
TEST(Utf16le, EncodesAsTheGameClientReadsIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"digits", "4711", std::string("\x34\x00\x37\x00\x31\x00\x31\x00", 8)},
      {"empty", "", ""},
      {"negative number", "-5", std::string("\x2D\x00\x35\x00", 4)},
      {"two bytes", "\xC3\xA9", std::string("\xE9\x00", 2)},
      {"above the BMP", "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
      {"invalid byte", "A\xFF", std::string("\x41\x00\xFD\xFF", 4)},
  };
  for (const Case& c : cases) {
    // The case name appears in any failure, so a failed expectation shows which case it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(game::to_utf16le_bytes(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace kavolib
