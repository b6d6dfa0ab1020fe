// The real service-manager notifier against a datagram socket named in
// NOTIFY_SOCKET, as systemd provides it.
#include "app/notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace marrowgate::app {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one test and restores its absence.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
};

// A bound AF_UNIX datagram socket standing in for the service manager.
UniqueFd BindDatagram(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  // The name must be bound before anything is sent to it. On failure the test is marked failed,
  // but the descriptor is still returned.
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

std::string Receive(int fd) {
  // Bounds the wait, so a notification that never comes fails the comparison instead of hanging
  // the test.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char buf[512];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  // A timeout or error gives an empty string, which equals none of the expected messages.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST(SystemdNotifier, SendsEachNotificationAsOneDatagram) {
  marrowgate::testing::TempDir dir;
  const std::string path = dir / "notify.sock";
  UniqueFd manager = BindDatagram(path);
  ScopedEnv env("NOTIFY_SOCKET", path);

  SystemdNotifier notifier;
  ASSERT_TRUE(notifier.Notify("READY=1\nSTATUS=running").has_value());
  // One recv returns one datagram, so an exact match shows that both lines travelled together and
  // nothing else was joined to them.
  EXPECT_EQ(Receive(manager.get()), "READY=1\nSTATUS=running");
  // The socket stays named for the next one.
  ASSERT_TRUE(notifier.Notify("WATCHDOG=1").has_value());
  EXPECT_EQ(Receive(manager.get()), "WATCHDOG=1");
}

TEST(SystemdNotifier, WithoutNotifySocketNothingHappens) {
  // The tests may themselves run under a service manager that sets this variable.
  unsetenv("NOTIFY_SOCKET");
  SystemdNotifier notifier;
  EXPECT_TRUE(notifier.Notify("READY=1").has_value());
  EXPECT_FALSE(notifier.WatchdogInterval().has_value());
}

TEST(SystemdNotifier, AnUnreachableSocketIsAnError) {
  marrowgate::testing::TempDir dir;
  ScopedEnv env("NOTIFY_SOCKET", dir / "nobody-listens.sock");
  const auto st = SystemdNotifier().Notify("READY=1");
  ASSERT_FALSE(st.has_value());
  // The error has to name the socket path, so that a log reader can tell which one failed.
  EXPECT_NE(st.error().Text().find("nobody-listens.sock"), std::string::npos) << st.error().Text();
}

TEST(SystemdNotifier, WatchdogIntervalFromTheEnvironment) {
  // 30000000 microseconds are the 30 s expected below.
  ScopedEnv usec("WATCHDOG_USEC", "30000000");
  {
    // The inner block ends this object's life before the second one sets the same variable; its
    // destructor would otherwise remove the new value.
    ScopedEnv pid("WATCHDOG_PID", std::to_string(getpid()));
    EXPECT_EQ(SystemdNotifier().WatchdogInterval(), std::optional<Duration>(30s));
  }
  // Meant for another process.
  ScopedEnv pid("WATCHDOG_PID", std::to_string(getpid() + 1));
  EXPECT_FALSE(SystemdNotifier().WatchdogInterval().has_value());
}

}  // namespace
}  // namespace marrowgate::app
