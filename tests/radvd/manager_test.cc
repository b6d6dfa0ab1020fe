/*
 * Drives Manager with a fixed clock and hand-fired timers, then checks the file on disk, the log
 * messages and the number of timers armed. The fixture owns the configuration and the interface
 * names, and Build wires them into a new Manager, so settings read at construction must be changed
 * before it. Names feeds the rewrite while Expected renders the same names separately for
 * comparison. Two tests use a real Registry through NewManager in place of the fixture's list.
 */
#include "radvd/manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "radvd/render.h"
#include "registry/registry.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_timers.h"
#include "tests/fakes/faulty_file_system.h"
#include "tests/radvd/test_util.h"

namespace marrowgate::radvd {
namespace {

using marrowgate::testing::FakeClock;
using marrowgate::testing::FakeTimers;
using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;

// The last argument is the offset in seconds: 1740834309 is 13:05:09 UTC and prints as
// 14:05:09+01:00, so output that dropped the offset would not match.
const Time kNow = Time::FromUnix(1740834309, 0, 3600);  // 2025-03-01T14:05:09+01:00

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : sink_(std::make_shared<MemoryLogSink>()), clock_(kNow) {
    config_ = config::Default();
    config_.RAMode = "radvd";
    config_.RadvdEnabled = true;
    // Neither directory exists yet, so the first rewrite has to create both levels.
    config_.RadvdConfigPath = dir_ / "etc/radvd/radvd.conf";
  }

  void Build() { Build(real_fs_); }
  void Build(FileSystem& fs) {
    auto timers = std::make_unique<FakeTimers>();
    // Taken before the move, since the Manager then owns the timers. Each Build replaces this
    // pointer along with the Manager, so indexes and counts start again from 0.
    timers_ = timers.get();
    manager_ = std::make_unique<Manager>(
        config_, [this] { return Names(); }, Logger(sink_, LogLevel::kDebug), std::move(timers),
        clock_, fs);
  }
  std::vector<std::string> Names() {
    // The hook runs before the lock is taken, so it may call SetNames without deadlocking on mu_.
    if (on_snapshot_) on_snapshot_();
    std::lock_guard lock(mu_);
    return names_;
  }
  void SetNames(std::vector<std::string> n) {
    std::lock_guard lock(mu_);
    names_ = std::move(n);
  }
  std::string Expected() const {
    std::lock_guard lock(mu_);
    // Rendering with kNow matches the file's timestamp only because no test advances clock_.
    return RenderConfig(MakeRenderInput(names_, kNow));
  }
  size_t Count(const char* msg) const { return sink_->WithMessage(msg).size(); }
  const std::string& path() const { return config_.RadvdConfigPath; }

  TempDir dir_;
  std::shared_ptr<MemoryLogSink> sink_;
  FakeClock clock_;
  RealFileSystem real_fs_;
  config::Config config_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::function<void()> on_snapshot_;
  FakeTimers* timers_ = nullptr;
  // Declared last and so destroyed first, while the clock, file system, names and mutex it was
  // given access to still exist.
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, ForceRegenerateWritesTheFileInPlace) {
  Build();
  EXPECT_FALSE(Exists(path())) << "construction writes nothing";
  SetNames({"custs.100", "custs.100.200"});
  manager_->ForceRegenerate();

  EXPECT_EQ(ReadFile(path()), Expected());
  EXPECT_NE(ReadFile(path()).find("# Last updated: 2025-03-01T14:05:09+01:00\n"),
            std::string::npos);
  EXPECT_FALSE(Exists(path() + ".tmp"));
  // The umask can only be read by setting it, so it is cleared and put back at once. The files
  // above already exist and are not affected.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Under a umask of 077, for example, the file is expected as 0600 and the directories as 0700.
  EXPECT_EQ(Mode(path()), 0640 & ~mask);
  EXPECT_EQ(Mode(dir_ / "etc"), 0755 & ~mask);
  EXPECT_EQ(Mode(dir_ / "etc/radvd"), 0755 & ~mask);
  auto done = sink_->WithMessage("regenerated radvd config");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(" interfaces=2"), std::string::npos) << done[0];

  // With no interfaces left the file is rewritten without them, not deleted or left stale.
  SetNames({});
  manager_->ForceRegenerate();
  EXPECT_EQ(ReadFile(path()), Expected());
  EXPECT_NE(sink_->WithMessage("regenerated radvd config").back().find(" interfaces=0"),
            std::string::npos);
}

TEST_F(ManagerTest, RequestsCoalesceFromTheFirstOne) {
  config_.RadvdUpdateDelay = std::chrono::milliseconds(2500);
  Build();
  SetNames({"custs.100"});
  for (int i = 0; i < 10; ++i) manager_->ScheduleRegenerate();
  // Ten requests share the timer of the first, so a steady stream of requests cannot keep pushing
  // the rewrite back.
  ASSERT_EQ(timers_->Count(), 1u);
  EXPECT_EQ(timers_->DelayOf(0), std::chrono::milliseconds(2500));
  EXPECT_FALSE(Exists(path()));

  // A request that arrives while the rewrite runs arms the next one.
  on_snapshot_ = [&] { manager_->ScheduleRegenerate(); };
  // The hook asks again from inside the name snapshot. Manager must already count as idle by then,
  // or a change made after the snapshot would never reach the file, and it must not hold a lock
  // that ScheduleRegenerate needs.
  ASSERT_TRUE(timers_->Fire(0));
  // Left in place, the hook would arm a third timer during the next rewrite, and the last count
  // would hold even if the final request armed nothing.
  on_snapshot_ = nullptr;
  EXPECT_EQ(ReadFile(path()), Expected());
  EXPECT_EQ(Count("regenerated radvd config"), 1u);
  ASSERT_EQ(timers_->Count(), 2u);
  // This request joins the timer armed during the rewrite, so the count stays at 2.
  manager_->ScheduleRegenerate();
  EXPECT_EQ(timers_->Count(), 2u);

  SetNames({"custs.100", "custs.200"});
  ASSERT_TRUE(timers_->Fire(1));
  EXPECT_EQ(ReadFile(path()), Expected());
  manager_->ScheduleRegenerate();
  EXPECT_EQ(timers_->Count(), 3u);
}

TEST_F(ManagerTest, ForceCancelsTheArmedRewrite) {
  Build();
  manager_->ScheduleRegenerate();
  manager_->ForceRegenerate();
  EXPECT_TRUE(timers_->Stopped(0));
  EXPECT_FALSE(timers_->Fire(0));
  EXPECT_EQ(Count("regenerated radvd config"), 1u);
  // Back to idle: the next request arms again.
  manager_->ScheduleRegenerate();
  // The stopped timer still counts, hence 2 and not 1.
  EXPECT_EQ(timers_->Count(), 2u);
}

TEST_F(ManagerTest, DisabledSchedulesNothingButForceStillWrites) {
  config_.RadvdEnabled = false;
  Build();
  manager_->ScheduleRegenerate();
  manager_->OnCollectorInterfaceRemoved("custs.100");
  EXPECT_EQ(timers_->Count(), 0u);
  EXPECT_FALSE(Exists(path()));
  manager_->ForceRegenerate();
  EXPECT_EQ(ReadFile(path()), Expected());
}

TEST_F(ManagerTest, StopDropsTheArmedRewriteAndNothingArmsAfterIt) {
  for (bool armed_before_stop : {true, false}) {
    SCOPED_TRACE(armed_before_stop ? "armed" : "idle");
    Build();
    if (armed_before_stop) manager_->ScheduleRegenerate();
    manager_->Stop();
    if (armed_before_stop) {
      EXPECT_TRUE(timers_->Stopped(0));
      EXPECT_FALSE(timers_->Fire(0));
    }
    manager_->ScheduleRegenerate();
    manager_->OnInterfaceAdded("custs.100");
    // The single timer is the one armed before Stop; neither later call adds to it.
    EXPECT_EQ(timers_->Count(), armed_before_stop ? 1u : 0u);
    EXPECT_FALSE(Exists(path()));
  }
}

TEST_F(ManagerTest, FailedRewritesLeaveThePreviousFileAndNoTemporary) {
  // The configured directory sits below a regular file: it cannot be created.
  config_.RadvdConfigPath = dir_ / "plain-file/radvd/radvd.conf";
  std::ofstream(dir_ / "plain-file") << "x";
  Build();
  manager_->ForceRegenerate();
  // The second call shows that a failed rewrite does not block the next attempt: it runs, fails
  // and is logged again.
  manager_->ForceRegenerate();
  auto errors = sink_->WithMessage("failed to create radvd config directory");
  ASSERT_EQ(errors.size(), 2u) << sink_->All();
  EXPECT_NE(errors[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(errors[0].find("Not a directory"), std::string::npos) << errors[0];
  EXPECT_FALSE(Exists(config_.RadvdConfigPath));
  EXPECT_EQ(Count("regenerated radvd config"), 0u);

  // The temporary file cannot be opened: the old file stays.
  config_.RadvdConfigPath = dir_ / "radvd.conf";
  // The Manager is not rebuilt here, so this step relies on it reading the path from config_ at
  // each rewrite.
  std::ofstream(config_.RadvdConfigPath) << "old\n";
  // A directory under the temporary name cannot be opened for writing, even by root, which a
  // permission bit would not ensure.
  std::filesystem::create_directory(config_.RadvdConfigPath + ".tmp");
  manager_->ForceRegenerate();
  EXPECT_EQ(Count("failed to write radvd config"), 1u) << sink_->All();
  EXPECT_EQ(ReadFile(config_.RadvdConfigPath), "old\n");
  std::filesystem::remove(config_.RadvdConfigPath + ".tmp");

  // The target is a non-empty directory: the rename fails and the
  // temporary file is removed.
  config_.RadvdConfigPath = dir_ / "taken";
  // The parent directory is writable, so the temporary file is written normally and the failure
  // comes only at the rename.
  std::filesystem::create_directories(dir_ / "taken/inside");
  manager_->ForceRegenerate();
  auto rename = sink_->WithMessage("failed to rename radvd config");
  ASSERT_EQ(rename.size(), 1u) << sink_->All();
  EXPECT_NE(rename[0].find("rename "), std::string::npos) << rename[0];
  EXPECT_FALSE(Exists(config_.RadvdConfigPath + ".tmp"));
}

TEST_F(ManagerTest, AnUnflushedDirectoryIsReportedAsSuchWithTheNewFileInPlace) {
  marrowgate::testing::FaultyFileSystem fs;
  // Only the sync of the directory fails. It follows the rename, so the new file is already
  // visible when the error is reported.
  fs.Fail({.Op = "fsync", .Path = dir_ / "etc/radvd", .Err = EIO});
  Build(fs);
  manager_->ForceRegenerate();
  auto errors = sink_->WithMessage("failed to flush radvd config directory");
  ASSERT_EQ(errors.size(), 1u) << sink_->All();
  EXPECT_NE(errors[0].find("error=\"sync " + (dir_ / "etc/radvd") + ": Input/output error\""),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(Count("failed to rename radvd config"), 0u);
  // Success is not logged although the file is there, because a rename whose directory was not
  // synced may be lost in a crash.
  EXPECT_EQ(Count("regenerated radvd config"), 0u);
  EXPECT_TRUE(Exists(config_.RadvdConfigPath));
  EXPECT_FALSE(Exists(config_.RadvdConfigPath + ".tmp"));
}

TEST_F(ManagerTest, NewManagerWritesTheRegistrysInterfaces) {
  registry::Registry reg(dir_ / "registry.json", Logger(), clock_, real_fs_);
  reg.GetOrCreateInterface("custs.100.200", 100, 200);
  reg.GetOrCreateInterface("custs.100", 100, std::nullopt);
  auto manager = NewManager(config_, reg, Logger(sink_, LogLevel::kDebug),
                            std::make_unique<ThreadTimerFactory>(), clock_, real_fs_);
  manager->ForceRegenerate();
  const std::string file = ReadFile(path());
  // The leading newline and the trailing brace pin the whole name, so the block for custs.100.200
  // cannot satisfy this search.
  EXPECT_NE(file.find("\ninterface custs.100 {\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\ninterface custs.100.200 {\n"), std::string::npos) << file;
  // Eight lines outside the blocks and nine for each of the two interfaces make 26, so an extra
  // block would be noticed.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 8 + 2 * 9);
}

TEST_F(ManagerTest, StartWritesTheInterfacesRecordedAfterConstruction) {
  // Built while the registry holds only the state file's interface; the
  // kernel scan then records custs.200, which the start-up file must list.
  registry::Registry reg(dir_ / "registry.json", Logger(), clock_, real_fs_);
  reg.GetOrCreateInterface("custs.100", 100, std::nullopt);
  auto manager = NewManager(config_, reg, Logger(sink_, LogLevel::kDebug),
                            std::make_unique<ThreadTimerFactory>(), clock_, real_fs_);
  // Recorded after construction, so a Manager that copied the names when it was built would miss
  // it.
  reg.GetOrCreateInterface("custs.200", 200, std::nullopt);
  manager->AtStart();
  const std::string file = ReadFile(path());
  EXPECT_NE(file.find("\ninterface custs.100 {\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\ninterface custs.200 {\n"), std::string::npos) << file;
}

TEST_F(ManagerTest, RunSequenceTurnsFollowTheMode) {
  struct Case {
    std::string Mode;
    bool WritesAtStart;
    bool ListenerArms;
  };
  // The last row shows that the mode is compared exactly: a capital letter is enough to turn the
  // start-up write and the listeners off.
  const std::vector<Case> cases = {
      {"radvd", true, true},
      {"native", false, false},
      {"disabled", false, false},
      {"Radvd", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    config_.RAMode = c.Mode;
    // Clears the file of the previous pass, which would otherwise make the check after AtStart
    // pass by itself. Removing a missing file is not an error.
    std::filesystem::remove(path());
    Build();
    manager_->AtStart();
    EXPECT_EQ(Exists(path()), c.WritesAtStart);
    manager_->OnInterfaceAdded("custs.100");
    EXPECT_EQ(timers_->Count(), c.ListenerArms ? 1u : 0u);
    if (c.ListenerArms) {
      // Firing brings the Manager back to idle; otherwise the removal below would join this timer
      // and the count would stay at 1.
      ASSERT_TRUE(timers_->Fire(0));
    }
    manager_->OnInterfaceRemoved("custs.100");
    EXPECT_EQ(timers_->Count(), c.ListenerArms ? 2u : 0u);
    if (c.ListenerArms) {
      ASSERT_TRUE(timers_->Fire(1));
    }
    // The collector asks in every mode.
    manager_->OnCollectorInterfaceRemoved("custs.100");
    // In radvd mode this is the third timer, after the added and removed events; in the other
    // modes it is the first. RadvdEnabled stays true throughout, and without it the collector's
    // request would arm nothing.
    EXPECT_EQ(timers_->Count(), c.ListenerArms ? 3u : 1u);
    manager_->AtStop();
    // The newest timer is the collector's, still pending in each mode, so AtStop has something to
    // cancel.
    EXPECT_TRUE(timers_->Stopped(timers_->Count() - 1));
  }
}

}  // namespace
}  // namespace marrowgate::radvd
