/*
 * Drives the manager that turns interface changes into nft runs, using a runner that records its
 * calls and timers that fire on demand. Scheduled changes wait for a timer or an explicit flush,
 * while a registry sync runs at once. Either way a single name becomes a plain command and several
 * become one transaction on standard input. Tests then compare the recorded runs, shortened by
 * helpers, and the records in a memory log sink. A fake timer runs its callback on the thread that
 * fires it, so overlapping flushes need a second thread and a gate inside the runner.
 */
#include "nftables/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stop_token>
#include <thread>

#include "config/config.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_timers.h"

namespace marrowgate::nftables {
namespace {

using namespace std::chrono_literals;
using marrowgate::testing::FakeProcessRunner;
using marrowgate::testing::FakeTimers;

// Both parts reach the manager's error text, as "<error> (<output>)", so a test can set what nft
// printed apart from how the run ended.
ProcessResult Failed(std::string output, std::string error = "exit status 1") {
  return ProcessResult{std::move(output), std::unexpected(Error(std::move(error)))};
}

// Each run in short form: a single command as "<verb> <sixth argument>"
// (add "custs.100"), a transaction as "tx " and its commands' verbs and
// element lists (tx delete { "custs.101" }; add { "custs.100" }).
std::vector<std::string> Describe(const std::vector<FakeProcessRunner::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    // The argument pair "-f", "-" is what tells a transaction from a single command. A single
    // command must have at least six arguments, since at() throws on a shorter list.
    if (c.Args != std::vector<std::string>{"-f", "-"}) {
      out.push_back(c.Args.at(0) + " " + c.Args.at(5));
      continue;
    }
    std::string tx = "tx";
    // A view is enough here because the calls outlive the loop; only the pieces put into tx are
    // copied.
    std::string_view rest = c.Input;
    while (!rest.empty()) {
      // With no newline left, find gives npos and substr takes the whole remainder, so a last line
      // without a newline is still read.
      const std::string_view line = rest.substr(0, rest.find('\n'));
      // Drops the line and its newline. The min keeps the count within the text when the last line
      // has no newline, as remove_prefix must not go past the end.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      // tx still equals "tx" for the first command alone, so that one follows a space and later
      // ones follow "; ". A line without a brace makes substr throw, which fails the test instead
      // of hiding an odd command.
      tx += (tx == "tx" ? " " : "; ") + std::string(line.substr(0, line.find(' '))) + " " +
            std::string(line.substr(line.find('{')));
    }
    out.push_back(tx);
  }
  return out;
}

// Members are destroyed in reverse order, so the manager goes first, while the configuration, sink
// and runner it was built with still exist. Keep manager_ last when adding members.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    config_ = config::Default();
    auto timers = std::make_unique<FakeTimers>();
    // The pointer must be taken before the move below, which leaves the local empty. The manager
    // owns the timers from then on, so timers_ is valid only as long as manager_ lives.
    timers_ = timers.get();
    manager_ = std::make_unique<Manager>(config_, Logger(sink_, LogLevel::kDebug), runner_,
                                         std::move(timers));
  }

  std::vector<std::string> Commands() const { return Describe(runner_.Calls()); }

  config::Config config_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  FakeProcessRunner runner_;
  FakeTimers* timers_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, OneChangeIsOneCommandOfSevenArguments) {
  for (const char op : {'+', '-'}) {
    // A runner and manager per operation keep calls[0] and the count of one free of the other
    // operation's run.
    FakeProcessRunner runner;
    Manager manager(config_, Logger(sink_, LogLevel::kDebug), runner,
                    std::make_unique<FakeTimers>());
    op == '+' ? manager.ScheduleAdd("custs.100") : manager.ScheduleRemove("custs.200.7");
    // The flush runs nft before it returns, so the calls can be read on the next line without
    // waiting.
    manager.FlushPending();
    const auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Program, "nft");
    EXPECT_EQ(calls[0].Input, "");
    // "inet filter" is a single argument and the braces are arguments of their own, which makes
    // seven. The quote marks belong to the sixth argument, and Describe relies on the name
    // standing there.
    EXPECT_EQ(calls[0].Args,
              op == '+'
                  ? (std::vector<std::string>{"add", "element", "inet filter",
                                              "customer_interfaces", "{", "\"custs.100\"", "}"})
                  : (std::vector<std::string>{"delete", "element", "inet filter",
                                              "customer_interfaces", "{", "\"custs.200.7\"", "}"}));
  }
}

TEST_F(ManagerTest, ManyChangesAreOneTransactionOnStandardInput) {
  manager_->ScheduleAdd("custs.100");
  manager_->ScheduleAdd("custs.101");
  // Scheduled last on purpose: the delete still has to come first in the transaction below.
  manager_->ScheduleRemove("custs.200.7");
  manager_->FlushPending();

  const auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Program, "nft");
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-f", "-"}));
  // Deletes before adds.
  EXPECT_EQ(calls[0].Input,
            "delete element inet filter customer_interfaces { \"custs.200.7\" }\n"
            "add element inet filter customer_interfaces { \"custs.100\", \"custs.101\" }\n");
  // The records per element are the same as with one command each.
  EXPECT_EQ(sink_->WithMessage("removed interface from nftables set").size(), 1u);
  const auto added = sink_->WithMessage("added interface to nftables set");
  ASSERT_EQ(added.size(), 2u) << sink_->All();
  EXPECT_NE(added[1].find("interface=custs.101"), std::string::npos) << added[1];
  // Failed changes are logged at WARN, so the absence of that level shows that no element was
  // reported as failed.
  EXPECT_EQ(sink_->All().find("level=WARN"), std::string::npos) << sink_->All();
}

// Opposite changes to one name do not cancel out: an add followed by a remove still runs the
// delete. In the last case custs.100 goes add, remove, add and ends as an add, and custs.101 is
// removed, so one transaction carries one name each way and the record says added=1 removed=1.
TEST_F(ManagerTest, LastChangeForANameWins) {
  struct Case {
    std::vector<std::pair<char, std::string>> Changes;  // '+' add, '-' remove
    std::vector<std::string> Commands;
    std::string Counts;
  };
  const std::vector<Case> cases = {
      {{{'+', "custs.100"}, {'-', "custs.100"}}, {"delete \"custs.100\""}, "added=0 removed=1"},
      {{{'-', "custs.100"}, {'+', "custs.100"}}, {"add \"custs.100\""}, "added=1 removed=0"},
      {{{'+', "custs.100"}, {'+', "custs.100"}}, {"add \"custs.100\""}, "added=1 removed=0"},
      {{{'+', "custs.100"}, {'-', "custs.100"}, {'+', "custs.100"}, {'-', "custs.101"}},
       {"tx delete { \"custs.101\" }; add { \"custs.100\" }"},
       "added=1 removed=1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    FakeProcessRunner runner;
    // Each case gets its own sink, since the check below expects exactly one summary record.
    auto sink = std::make_shared<MemoryLogSink>();
    Manager manager(config_, Logger(sink, LogLevel::kDebug), runner,
                    std::make_unique<FakeTimers>());
    for (const auto& [op, name] : cases[i].Changes) {
      op == '+' ? manager.ScheduleAdd(name) : manager.ScheduleRemove(name);
    }
    manager.FlushPending();
    EXPECT_EQ(Describe(runner.Calls()), cases[i].Commands);
    const auto updated = sink->WithMessage("nftables set updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_NE(updated[0].find(cases[i].Counts), std::string::npos) << updated[0];
  }
}

TEST_F(ManagerTest, OneTimerPerBurstCountedFromItsFirstChange) {
  // The delay is changed after the fixture has built the manager, and the timer started by the
  // next change must already carry it.
  config_.NftablesUpdateDelay = 3s;
  manager_->ScheduleAdd("custs.100");
  ASSERT_EQ(timers_->Count(), 1u);
  EXPECT_EQ(timers_->DelayOf(0), 3s);
  // Vlans 101 to 119 add nineteen names to custs.100, which makes twenty in the burst.
  for (int vlan = 101; vlan < 120; ++vlan) manager_->ScheduleAdd(fmt::format("custs.{}", vlan));
  EXPECT_EQ(timers_->Count(), 1u) << "later changes must not start or restart a timer";
  EXPECT_TRUE(runner_.Calls().empty()) << "nothing runs before the timer fires";

  ASSERT_TRUE(timers_->Fire(0));
  ASSERT_EQ(runner_.Calls().size(), 1u);
  // Two quote marks for each of the twenty names make 40, so a name left out or sent twice would
  // change the count.
  EXPECT_EQ(std::ranges::count(runner_.Calls()[0].Input, '"'), 40) << "twenty quoted names";
  const auto updated = sink_->WithMessage("nftables set updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_NE(updated[0].find("added=20 removed=0"), std::string::npos) << updated[0];

  // The next change begins a new burst with a timer of its own.
  manager_->ScheduleRemove("custs.100");
  // The fake keeps counting timers that have fired, so the new burst's timer is the second one and
  // has index 1.
  EXPECT_EQ(timers_->Count(), 2u);
}

// Holds the runner inside one command until released.
class Gate {
 public:
  // May be called once per gate, as a promise throws when its value is set a second time.
  void Open() { open_.set_value(); }
  // Returns at once when the gate is already open, and may be called again by later commands
  // because the future is shared.
  void Wait() { opened_.wait(); }

 private:
  // Must stay declared before opened_, whose initializer takes its future from this promise.
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

TEST_F(ManagerTest, ChangeDuringARunningFlushIsAppliedByTheNextTimer) {
  Gate gate;
  runner_.SetHandler([&](const FakeProcessRunner::Call& c) {
    // Only the run for custs.100 is held; the later one for custs.200 passes. Reading argument
    // five assumes single commands, so no burst in this test may hold two names.
    if (c.Args.at(5) == "\"custs.100\"") gate.Wait();
    return ProcessResult{};
  });
  manager_->ScheduleAdd("custs.100");
  // Fire returns only when the flush has ended, so it needs a thread of its own while this one
  // goes on to schedule and open the gate.
  std::thread first([&] { timers_->Fire(0); });
  ASSERT_TRUE(runner_.WaitForCalls(1));  // the first flush is inside nft

  // This call has to return while nft is still running. If it waited for the flush, the gate below
  // would not be opened and the test would hang.
  manager_->ScheduleAdd("custs.200");
  EXPECT_EQ(timers_->Count(), 2u) << "the change must start a fresh timer";
  gate.Open();
  first.join();
  // The change made during the first flush has not slipped into it and still waits for its own
  // timer.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"add \"custs.100\""}));

  ASSERT_TRUE(timers_->Fire(1));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"add \"custs.100\"", "add \"custs.200\""}));
  EXPECT_EQ(sink_->WithMessage("nftables set updated").size(), 2u);
}

// A later flush whose timer fires while an earlier flush still runs waits for
// it, so a re-added interface cannot be deleted by a slow earlier delete.
TEST_F(ManagerTest, LaterFlushNeverOvertakesAnEarlierOne) {
  Gate gate;
  // Guards finished, which the handler may fill from either timer thread. The comparison at the
  // end needs no lock because both threads have been joined by then.
  std::mutex mu;
  std::vector<std::string> finished;
  runner_.SetHandler([&](const FakeProcessRunner::Call& c) {
    // Only the delete is held. An add that overtook it would go straight through and be first in
    // finished.
    if (c.Args.at(0) == "delete") gate.Wait();
    // Taken after the gate, so a held delete does not keep the mutex and an overtaking add could
    // still record itself.
    std::lock_guard lock(mu);
    finished.push_back(c.Args.at(0) + " " + c.Args.at(5));
    return ProcessResult{};
  });
  manager_->ScheduleRemove("custs.100");
  std::thread first([&] { timers_->Fire(0); });
  ASSERT_TRUE(runner_.WaitForCalls(1));

  manager_->ScheduleAdd("custs.100");
  std::thread second([&] { timers_->Fire(1); });
  // This can only show that no second run began within 200 ms; the order in finished checks the
  // outcome once both flushes are done.
  EXPECT_FALSE(runner_.WaitForCalls(2, 200ms)) << "second flush ran while the first was running";
  gate.Open();
  first.join();
  second.join();
  EXPECT_EQ(finished, (std::vector<std::string>{"delete \"custs.100\"", "add \"custs.100\""}));
}

TEST_F(ManagerTest, FlushPendingAppliesAtOnceAndStopsTheTimer) {
  // With nothing pending, a flush runs no command and writes no record, not even the summary.
  manager_->FlushPending();
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->All();

  manager_->ScheduleAdd("custs.100");
  // Stop applies the pending change before it returns, and timer 0 is stopped because its work is
  // already done.
  manager_->Stop();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"add \"custs.100\""}));
  EXPECT_TRUE(timers_->Stopped(0));

  // After a flush the next change schedules again.
  manager_->ScheduleAdd("custs.200");
  // The stopped timer still counts in the fake, so the new one is the second, at index 1.
  ASSERT_EQ(timers_->Count(), 2u);
  EXPECT_FALSE(timers_->Stopped(1));
}

TEST_F(ManagerTest, FailuresAndTheDeleteOfAMissingElement) {
  struct Case {
    const char* Name;
    char Op;
    ProcessResult Result;
    const char* Record;  // the one record expected for the element
    std::string Error;   // its error attribute, empty when none
  };
  // The two ignored deletes match on "No such file or directory" and "does not exist", with case
  // respected. An add with the first text is still a failure, so the exception holds for deletes
  // alone. Output is kept untrimmed in the error, which is why a newline stands before the closing
  // parenthesis, and empty output leaves "()".
  const std::vector<Case> cases = {
      {"delete, no such file", '-',
       Failed("Error: Could not process rule: No such file or directory\n"),
       "interface not in nftables set (ignoring)", ""},
      {"delete, does not exist", '-', Failed("Error: element does not exist\n"),
       "interface not in nftables set (ignoring)", ""},
      {"delete, match is case-sensitive", '-', Failed("Error: element Does Not Exist\n"),
       "failed to remove interface from nftables set",
       "delete element custs.100: exit status 1 (Error: element Does Not Exist\n)"},
      {"delete, other failure", '-', Failed("Error: syntax error\n"),
       "failed to remove interface from nftables set",
       "delete element custs.100: exit status 1 (Error: syntax error\n)"},
      {"delete, success", '-', ProcessResult{}, "removed interface from nftables set", ""},
      {"add, failure", '+', Failed("Error: No such file or directory\n"),
       "failed to add interface to nftables set",
       "add element custs.100: exit status 1 (Error: No such file or directory\n)"},
      {"add, nft missing", '+', Failed("", "\"nft\": executable file not found in $PATH"),
       "failed to add interface to nftables set",
       "add element custs.100: \"nft\": executable file not found in $PATH ()"},
      {"add, success", '+', ProcessResult{}, "added interface to nftables set", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeProcessRunner runner;
    runner.SetHandler([&](const FakeProcessRunner::Call&) { return c.Result; });
    auto sink = std::make_shared<MemoryLogSink>();
    Manager manager(config_, Logger(sink, LogLevel::kDebug), runner,
                    std::make_unique<FakeTimers>());
    c.Op == '+' ? manager.ScheduleAdd("custs.100") : manager.ScheduleRemove("custs.100");
    manager.FlushPending();

    const auto lines = sink->Lines();
    // One record for the element, then the summary; the indexes below depend on that order.
    ASSERT_EQ(lines.size(), 2u) << sink->All();
    // LogQuote gives the text the form it has in the log line, and the leading space ties the
    // match to the start of an attribute.
    EXPECT_NE(lines[0].find(" msg=" + LogQuote(c.Record) + " interface=custs.100"),
              std::string::npos)
        << lines[0];
    if (c.Error.empty()) {
      EXPECT_EQ(lines[0].find("error="), std::string::npos) << lines[0];
    } else {
      EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(" error=" + LogQuote(c.Error)), std::string::npos) << lines[0];
    }
    // Failed changes still count.
    EXPECT_NE(lines[1].find(c.Op == '+' ? "added=1 removed=0" : "added=0 removed=1"),
              std::string::npos)
        << lines[1];
  }
}

TEST_F(ManagerTest, SyncFromRegistryAddsAtOnceInListOrder) {
  // An empty registry is a no-op: no command and no record that a sync began.
  manager_->SyncFromRegistry({});
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->All();

  // Every run fails, the transaction included, so the sync must fall back to single names: one run
  // plus three makes four.
  runner_.SetHandler([](const FakeProcessRunner::Call&) { return Failed("Error: boom\n"); });
  // The names are deliberately out of sorted order. The sync must keep the list's order, with
  // custs.300 before custs.100.
  manager_->SyncFromRegistry({"custs.300", "custs.100", "custs.200.1"});
  // The refused transaction, then each name on its own.
  EXPECT_EQ(Commands(), (std::vector<std::string>{
                            "tx add { \"custs.300\", \"custs.100\", \"custs.200.1\" }",
                            "add \"custs.300\"", "add \"custs.100\"", "add \"custs.200.1\""}));
  EXPECT_EQ(timers_->Count(), 0u) << "the sync must not queue";
  const auto started = sink_->WithMessage("syncing nftables set from registry");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("interfaces=3"), std::string::npos) << started[0];
  // A sync reports failures under a message of its own, different from that of a scheduled add.
  const auto warns = sink_->WithMessage("failed to add interface during sync");
  ASSERT_EQ(warns.size(), 3u);
  // The output ends in a real newline, which log quoting turns into a backslash and an n, hence
  // the doubled backslash here.
  EXPECT_NE(warns[1].find("interface=custs.100 error=\"add element custs.100: exit status 1 "
                          "(Error: boom\\n)\""),
            std::string::npos)
      << warns[1];
}

// A refused transaction is applied one element at a time: the bad name gets
// its WARN, the delete of an absent element is ignored as always, and the
// rest still go in.
TEST_F(ManagerTest, RefusedTransactionFallsBackToOneCommandPerName) {
  // Refuses any transaction, then answers by name: custs.gone fails as an absent element,
  // custs.bad for another reason, and the rest succeed.
  runner_.SetHandler([](const FakeProcessRunner::Call& c) {
    if (c.Args.at(0) == "-f") return Failed("Error: Could not process rule: No such file\n");
    if (c.Args.at(5) == "\"custs.gone\"") return Failed("Error: No such file or directory\n");
    if (c.Args.at(5) == "\"custs.bad\"") return Failed("Error: String exceeds maximum length\n");
    return ProcessResult{};
  });
  manager_->ScheduleRemove("custs.gone");
  manager_->ScheduleAdd("custs.100");
  manager_->ScheduleAdd("custs.bad");
  manager_->ScheduleAdd("custs.200");
  manager_->FlushPending();

  // Unlike a sync, a flush sends its adds in name order: scheduled as 100, bad, 200, they run as
  // 100, 200, bad. The fallback repeats the transaction's order, deletes first.
  EXPECT_EQ(
      Commands(),
      (std::vector<std::string>{
          "tx delete { \"custs.gone\" }; add { \"custs.100\", \"custs.200\", \"custs.bad\" }",
          "delete \"custs.gone\"", "add \"custs.100\"", "add \"custs.200\"", "add \"custs.bad\""}));
  const auto warns = sink_->WithMessage("failed to add interface to nftables set");
  ASSERT_EQ(warns.size(), 1u) << sink_->All();
  EXPECT_NE(warns[0].find("interface=custs.bad"), std::string::npos) << warns[0];
  EXPECT_EQ(sink_->WithMessage("interface not in nftables set (ignoring)").size(), 1u);
  EXPECT_EQ(sink_->WithMessage("added interface to nftables set").size(), 2u);
  const auto updated = sink_->WithMessage("nftables set updated");
  ASSERT_EQ(updated.size(), 1u);
  // The summary counts changes tried, not changes that took effect: custs.bad is among the three
  // adds and the absent custs.gone is the one removal.
  EXPECT_NE(updated[0].find("added=3 removed=1"), std::string::npos) << updated[0];
}

// Names are distinct and rise by number, not by text: custs.10000 sorts before custs.2000. A long
// list sent in sorted order would therefore differ from the list given.
std::vector<std::string> Subscribers(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(fmt::format("custs.{}", 1000 + i));
  return names;
}

// Names in the order the runs carry them.
std::vector<std::string> NamesRun(const std::vector<FakeProcessRunner::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    // A plain command has no input and carries its quoted name as the sixth argument; a
    // transaction has its names in the input.
    const std::string text = c.Input.empty() ? c.Args.at(5) : c.Input;
    for (size_t q = text.find('"'); q != std::string::npos; q = text.find('"', q + 1)) {
      const size_t end = text.find('"', q + 1);
      out.push_back(text.substr(q + 1, end - q - 1));
      // Moves to the closing quote, so that the next search, one past it, finds the following
      // name's opening quote. In { "a", "b" } this gives a, then b, and not the comma between
      // them.
      q = end;
    }
  }
  return out;
}

// Names in each run.
std::vector<size_t> RunSizes(const std::vector<FakeProcessRunner::Call>& calls) {
  std::vector<size_t> out;
  for (const auto& c : calls) out.push_back(NamesRun({c}).size());
  return out;
}

// Transactions start small (a stop waits little) and double up to a cap
// (each nft run rereads the set, so many small ones cost far more).
TEST_F(ManagerTest, LargeSyncRunsGrowingTransactionsInListOrder) {
  // The sizes double from 4096 to the cap of 65536, which is used twice to show that growth stops
  // there. The single name left over makes 192513 in all.
  const auto names = Subscribers(4096 + 8192 + 16384 + 32768 + 65536 + 65536 + 1);
  manager_->SyncFromRegistry(names);
  const auto calls = runner_.Calls();
  EXPECT_EQ(RunSizes(calls), (std::vector<size_t>{4096, 8192, 16384, 32768, 65536, 65536, 1}));
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Args, (std::vector<std::string>{"-f", "-"}));
  }
  EXPECT_EQ(calls.back().Args.at(0), "add") << "the last name alone is a plain command";
  // Equality over the whole list shows that no name was lost, repeated or moved where one
  // transaction ends and the next begins.
  EXPECT_EQ(NamesRun(calls), names);
  EXPECT_EQ(sink_->WithMessage("added interface to nftables set").size(), names.size());
}

// A refused large transaction is tried again in first-size pieces; only the
// piece with the bad name goes one element at a time.
TEST_F(ManagerTest, RefusedLargeTransactionIsRetriedInSmallOnes) {
  // 12288 names fill a first transaction of 4096 and a second of 8192. The bad name, at index
  // 9096, is 5000 into the second, so it falls in the latter of that transaction's two 4096-name
  // pieces.
  const auto names = Subscribers(4096 + 8192);
  // The quotes are part of the search text so that only the whole name matches, not a longer one
  // that begins the same way.
  const std::string bad = "\"" + names[4096 + 5000] + "\"";
  runner_.SetHandler([&](const FakeProcessRunner::Call& c) {
    const bool has_bad =
        (c.Args.at(0) == "-f" ? c.Input : c.Args.at(5)).find(bad) != std::string::npos;
    return has_bad ? Failed("Error: boom\n") : ProcessResult{};
  });
  manager_->SyncFromRegistry(names);
  const auto sizes = RunSizes(runner_.Calls());
  // 4096 went in; the 8192 were refused, then one piece went in, the other
  // was refused and went name by name.
  ASSERT_EQ(sizes.size(), 4u + 4096u);
  EXPECT_EQ(std::vector<size_t>(sizes.begin(), sizes.begin() + 4),
            (std::vector<size_t>{4096, 8192, 4096, 4096}));
  const auto warns = sink_->WithMessage("failed to add interface during sync");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("interface=" + names[4096 + 5000]), std::string::npos) << warns[0];
  EXPECT_EQ(sink_->WithMessage("added interface to nftables set").size(), names.size() - 1);
}

// A stop during the start-up sync ends it at the next transaction or, while
// a refused one is applied name by name, at the next name.
TEST_F(ManagerTest, StopEndsTheSyncPromptly) {
  // StopAfterRuns is the run during which the stop is requested, with 0 for a stop requested
  // before the sync starts. Runs is how many runs there may be in total.
  struct Case {
    const char* Name;
    bool RefuseTransactions;
    size_t StopAfterRuns;
    size_t Runs;
  };
  // In the second case run 1 is the refused transaction and runs 2 and 3 are single names; the
  // stop comes during run 3, so there is no fourth. In the first, the stop during run 1 keeps the
  // second transaction from starting.
  const std::vector<Case> cases = {
      {"between transactions", false, 1, 1},
      {"during the fallback", true, 3, 3},
      {"before anything", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeProcessRunner runner;
    std::stop_source stop;
    if (c.StopAfterRuns == 0) stop.request_stop();
    size_t runs = 0;
    runner.SetHandler([&](const FakeProcessRunner::Call& call) {
      // The count is at least 1 here, so a StopAfterRuns of 0 never matches. The stop arrives
      // while a run is in progress, and that run still completes and is counted.
      if (++runs == c.StopAfterRuns) stop.request_stop();
      return c.RefuseTransactions && call.Args.at(0) == "-f" ? Failed("Error: boom\n")
                                                             : ProcessResult{};
    });
    auto sink = std::make_shared<MemoryLogSink>();
    Manager manager(config_, Logger(sink, LogLevel::kDebug), runner,
                    std::make_unique<FakeTimers>());
    manager.SyncFromRegistry(Subscribers(3 * 4096), stop.get_token());
    EXPECT_EQ(runner.Calls().size(), c.Runs);
    EXPECT_EQ(sink->WithMessage("nftables set sync stopped before it finished").size(), 1u)
        << sink->All();
  }
}

TEST_F(ManagerTest, NamesThatWouldBreakTheNftablesStringNeverReachNft) {
  // A quote or a backslash would change where the quoted name ends. The third name would close the
  // string and the element list and begin a further command in the transaction text.
  for (const std::string name : {"custs.\"100", "custs.\\100", "\"}; flush ruleset; {\""}) {
    SCOPED_TRACE(name);
    FakeProcessRunner runner;
    auto sink = std::make_shared<MemoryLogSink>();
    auto timers = std::make_unique<FakeTimers>();
    FakeTimers* timers_seen = timers.get();
    Manager manager(config_, Logger(sink, LogLevel::kDebug), runner, std::move(timers));
    manager.ScheduleAdd(name);
    manager.ScheduleRemove(name);
    manager.SyncFromRegistry({name});
    manager.FlushPending();

    EXPECT_TRUE(runner.Calls().empty());
    // The name is refused when it is scheduled, before anything is queued, so not even a timer
    // starts.
    EXPECT_EQ(timers_seen->Count(), 0u);
    const auto warns = sink->WithMessage("refusing interface name unsafe for nftables set");
    // One refusal from each of the three entry points: add, remove and sync. The flush adds none,
    // as it finds nothing pending.
    ASSERT_EQ(warns.size(), 3u) << sink->All();
    EXPECT_NE(warns[0].find("level=WARN"), std::string::npos);
    EXPECT_NE(warns[0].find(" interface=" + LogQuote(name)), std::string::npos) << warns[0];
    EXPECT_TRUE(sink->WithMessage("nftables set updated").empty());
  }
}

// The real runner with a search path that holds no nft: every command fails
// with the start error and empty output, and the manager carries on.
TEST(ManagerWithoutNft, EveryRunFailsWithTheStartErrorAndEmptyOutput) {
  const config::Config config = config::Default();
  auto sink = std::make_shared<MemoryLogSink>();
  PosixProcessRunner runner("/nonexistent-dir-for-nft-test");
  auto timers = std::make_unique<FakeTimers>();
  FakeTimers* timers_seen = timers.get();
  Manager manager(config, Logger(sink, LogLevel::kDebug), runner, std::move(timers));

  manager.SyncFromRegistry({"custs.100"});
  manager.ScheduleRemove("custs.200");
  manager.FlushPending();
  manager.ScheduleAdd("custs.300");
  // The sync uses no timer. The remove starts timer 0, which the flush makes needless, and the add
  // after it starts timer 1, the one fired below.
  EXPECT_EQ(timers_seen->Count(), 2u);
  ASSERT_TRUE(timers_seen->Fire(1));

  const std::string start_error = "\"nft\": executable file not found in $PATH";
  // Each way in has its own message: the sync, the flushed remove and the add applied by its
  // timer. The errors differ only in operation and name, and end in "()" because nft never ran to
  // print anything.
  const struct {
    const char* msg;
    std::string name;
    std::string op;
  } expected[] = {
      {"failed to add interface during sync", "custs.100", "add element"},
      {"failed to remove interface from nftables set", "custs.200", "delete element"},
      {"failed to add interface to nftables set", "custs.300", "add element"},
  };
  for (const auto& e : expected) {
    const auto warns = sink->WithMessage(e.msg);
    ASSERT_EQ(warns.size(), 1u) << e.msg << "\n" << sink->All();
    EXPECT_NE(warns[0].find(" error=" + LogQuote(e.op + " " + e.name + ": " + start_error + " ()")),
              std::string::npos)
        << warns[0];
  }
}

}  // namespace
}  // namespace marrowgate::nftables
