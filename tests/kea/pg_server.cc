/*
 * Runs throwaway PostgreSQL servers for the tests. A cluster holding Kea's schema is built once
 * and kept in the build tree; `Launch` copies it to a temporary directory, adds a port and starts
 * it, and databases for single tests are then cloned inside that server. Commands that touch the
 * cluster run as the postgres user, while SQL goes over the Unix socket as superuser. A file lock
 * orders template builds between processes, and a mutex guards the one shared server within a
 * process. A forked watchdog cleans up if the process dies before the destructor has run.
 */
#include "pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/unique_fd.h"
#include "command.h"

namespace marrowgate::kea::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinDir = "/usr/lib/postgresql/15/bin";
constexpr std::string_view kKeaSchema = "/usr/share/kea/scripts/pgsql/dhcpdb_create.pgsql";

// Changes whenever the template's content does, so an older one is rebuilt.
constexpr std::string_view kTemplateVersion = "kea-2.2-schema grants-v2";

std::string Bin(std::string_view name) { return fmt::format("{}/{}", kBinDir, name); }

std::string TemplateDir() { return std::string(MARROWGATE_BINARY_DIR) + "/tests/kea/pg-template"; }

// Binding with port 0 lets the kernel choose a free port. The socket closes on return, so another
// process can take the port before PostgreSQL does; `Launch` tries again for that reason.
Result<int> FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(ErrnoError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(ErrnoError(errno));
  }
  return ntohs(addr.sin_port);
}

// The caller runs as root but the server as postgres, so the directory has to change owner before
// `initdb` or the server can write to it. `mkdtemp` fills in the name within `pattern` itself. The
// caller must remove the directory.
Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(ErrnoError(errno));
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr || ::chown(pattern.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    fs::remove_all(pattern);
    return Fail("cannot hand a temporary directory to the postgres user");
  }
  return pattern;
}

// When a setting is repeated, PostgreSQL uses the last one, so appended lines override those of
// `initdb`, of the template and of earlier calls.
Status AppendConf(const std::string& data_dir, const std::string& lines) {
  std::ofstream out(data_dir + "/postgresql.conf", std::ios::app);
  out << "\n" << lines;
  out.close();
  // Checked after `close`, so that a failure while flushing the buffer is seen too.
  if (!out) return Failf("cannot write {}/postgresql.conf", data_dir);
  return {};
}

// `-X` keeps a personal psqlrc from changing the outcome. Without `ON_ERROR_STOP`, psql would run
// on after a failed statement in a file and still exit with 0.
Status Psql(const std::string& sock_dir, int port, const std::string& db,
            std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "psql", "-X",       "-q", "-v", "ON_ERROR_STOP=1", "-h", sock_dir, "-p", std::to_string(port),
      "-U",   "postgres", "-d", db};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunCommand(argv);
  if (!out) return std::unexpected(out.error());
  return {};
}

// Builds the cluster template: initdb, Kea's schema, the daemon's role.
Status BuildTemplate(const std::string& target) {
  auto tmp = MakeTempDir("/tmp/mg-kea-pgtpl-");
  if (!tmp) return std::unexpected(tmp.error());
  struct Cleanup {
    std::string Dir;
    ~Cleanup() { fs::remove_all(Dir); }
  } cleanup{*tmp};
  const std::string data = *tmp + "/data";
  // `initdb` refuses to run as root. Local trust lets the superuser in over the socket without a
  // password, while TCP logins need one, which the wrong-password test relies on.
  if (auto r = RunCommandAs("postgres",
                            {Bin("initdb"), "-D", data, "-U", "postgres", "--auth-local=trust",
                             "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"});
      !r) {
    return Wrap("initdb", r.error());
  }
  auto port = FreePort();
  if (!port) return std::unexpected(port.error());
  // With no listen address the server is reachable only through the socket, whose file name still
  // contains the port. The settings that trade durability for speed stay in the template and so
  // reach each copied server.
  if (auto s = AppendConf(
          data, fmt::format("port = {}\nlisten_addresses = ''\nunix_socket_directories = '{}'\n"
                            "fsync = off\nfull_page_writes = off\nsynchronous_commit = off\n",
                            *port, *tmp));
      !s) {
    return s;
  }
  if (auto r = RunCommandAs(
          "postgres", {Bin("pg_ctl"), "-D", data, "-l", *tmp + "/log", "-w", "-t", "60", "start"});
      !r) {
    return Wrap("starting template server", r.error());
  }
  // Each `-c` is sent separately, which matters because `CREATE DATABASE` cannot run inside a
  // transaction block.
  Status loaded = Psql(*tmp, *port, "postgres",
                       {"-c", "CREATE DATABASE kea_template", "-c",
                        fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", PgServer::kRole,
                                    PgServer::kDefaultPassword)});
  if (loaded) loaded = Psql(*tmp, *port, "kea_template", {"-f", std::string(kKeaSchema)});
  if (loaded) {
    // Has to follow the schema, which creates the tables. Databases cloned from `kea_template`
    // carry the grant with them.
    loaded = Psql(*tmp, *port, "kea_template",
                  {"-c", fmt::format("GRANT SELECT ON lease4, lease6 TO {}", PgServer::kRole)});
  }
  // Stops the server before looking at `loaded`, so that a failed load does not leave it running
  // while `cleanup` deletes its files. The copy below also needs the files of a server that has
  // shut down.
  auto stopped =
      RunCommandAs("postgres", {Bin("pg_ctl"), "-D", data, "-m", "fast", "-w", "-t", "60", "stop"});
  if (!loaded) return Wrap("loading Kea's schema", loaded.error());
  if (!stopped) return Wrap("stopping template server", stopped.error());
  fs::remove_all(target);
  fs::create_directories(target);
  if (auto r = RunCommand({"cp", "-a", data, target + "/data"}); !r)
    return std::unexpected(r.error());
  // Written last: a build that breaks off earlier leaves no READY file, and the next
  // `EnsureTemplate` starts over.
  std::ofstream(target + "/READY") << kTemplateVersion;
  return {};
}

// The template, built under a lock the first time any test process needs it.
Result<std::string> EnsureTemplate() {
  const std::string dir = TemplateDir();
  fs::create_directories(fs::path(dir).parent_path());
  // The lock file lies beside the template directory because `BuildTemplate` deletes that
  // directory. Other processes wait in `flock` until the builder returns and its descriptor
  // closes, then find the finished version.
  UniqueFd lock(::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return std::unexpected(ErrnoError(errno));
  std::string version;
  // If the file is missing, `version` stays empty and differs from `kTemplateVersion`, which leads
  // to a build.
  std::getline(std::ifstream(dir + "/READY"), version);
  if (version != kTemplateVersion) {
    if (auto s = BuildTemplate(dir); !s) return std::unexpected(s.error());
  }
  return dir + "/data";
}

std::mutex g_mu;
std::unique_ptr<PgServer> g_shared;
std::optional<Error> g_shared_error;
bool g_shared_tried = false;

// Stops the shared server at the end of the test run, while the process is still fully alive,
// instead of leaving it to the destruction of globals.
class SharedServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(g_mu);
    g_shared.reset();
  }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

}  // namespace

std::string SourcePath(std::string_view relative) {
  return fmt::format("{}/{}", MARROWGATE_SOURCE_DIR, relative);
}

std::string PgServer::SkipReason() {
  if (::geteuid() != 0) return "needs root: the test runs PostgreSQL as the postgres user";
  if (!fs::exists(Bin("initdb"))) return "PostgreSQL 15 is not installed";
  if (!fs::exists(kKeaSchema)) return "kea-admin's PostgreSQL schema is not installed";
  if (::getpwnam("postgres") == nullptr) return "there is no postgres user";
  return "";
}

// Tries to launch only once per process: a failure is stored and given to each later caller, so
// the tests do not each repeat a slow attempt. The pointer stays owned by `g_shared` and is valid
// until the environment's `TearDown`.
Result<PgServer*> PgServer::Shared() {
  std::lock_guard lock(g_mu);
  if (!g_shared_tried) {
    g_shared_tried = true;
    auto server = Launch(/*standby=*/false);
    if (server) {
      g_shared = std::move(*server);
    } else {
      g_shared_error = server.error();
    }
  }
  if (g_shared_error) return std::unexpected(*g_shared_error);
  return g_shared.get();
}

Result<std::unique_ptr<PgServer>> PgServer::Launch(bool standby) {
  auto tpl = EnsureTemplate();
  if (!tpl) return Wrap("building the PostgreSQL template", tpl.error());
  auto dir = MakeTempDir("/tmp/mg-kea-pg-");
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<PgServer> server(new PgServer());
  // Set at once, so that the destructor removes the directory on each early return below.
  server->dir_ = *dir;
  const std::string data = *dir + "/data";
  // `-a` keeps owner and permissions; PostgreSQL refuses a data directory that belongs to another
  // user or is open too widely.
  if (auto r = RunCommand({"cp", "-a", *tpl, data}); !r) return std::unexpected(r.error());
  // This file makes PostgreSQL start as a standby, and with no primary configured it stays in
  // recovery.
  if (standby) std::ofstream(data + "/standby.signal").close();
  // Needs `dir_`, and comes before the first start so that the server never runs unguarded.
  server->StartWatchdog();
  Status started = Fail("no attempt");
  // The initial error only lets the loop begin. Each round picks a new port and appends it, and
  // the last lines win, so a port lost to another process costs one attempt out of five.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    auto port = FreePort();
    if (!port) return std::unexpected(port.error());
    server->port_ = *port;
    if (auto s = AppendConf(data, fmt::format("port = {}\nlisten_addresses = '127.0.0.1'\n"
                                              "unix_socket_directories = '{}'\n",
                                              *port, *dir));
        !s) {
      return std::unexpected(s.error());
    }
    started = server->Start();
  }
  if (!started) return std::unexpected(started.error());
  return server;
}

void PgServer::StartWatchdog() {
  // A child in a session of its own waits on a pipe that only this process
  // holds. End of file without the "done" byte means this process died
  // (crash, kill, timeout) and the child stops the server. Everything the
  // child needs is prepared before fork: it only reads and execs.
  const std::string runuser =
      fs::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser" : "/sbin/runuser";
  std::vector<std::string> args = {runuser, "-u",           "postgres", "--",        Bin("pg_ctl"),
                                   "-D",    dir_ + "/data", "-m",       "immediate", "stop"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> rm_args = {"/bin/rm", "-rf", dir_};
  std::vector<char*> rm_argv;
  for (auto& a : rm_args) rm_argv.push_back(a.data());
  rm_argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec matters here: a server started later would otherwise inherit the write end, and
  // the child would never see end of file when this process dies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::close(fds[1]);
    char c = 0;
    ssize_t n;
    do {
      n = ::read(fds[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    // The byte is sent only after the destructor has dealt with the server and directory, so
    // nothing is left to do.
    if (n == 1) ::_exit(0);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // A few times over: a server that was still starting when this process
    // died is only running a moment later.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // `execv` replaces the process that calls it, so each attempt needs a child of its own for
      // the watchdog to carry on.
      const pid_t stopper = ::fork();
      if (stopper == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      if (stopper > 0) ::waitpid(stopper, nullptr, 0);
      const timespec pause{1, 0};
      ::nanosleep(&pause, nullptr);
    }
    ::execv(rm_argv[0], rm_argv.data());
    ::_exit(0);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  watchdog_ = pid;
  watchdog_pipe_ = fds[1];
}

// The watchdog is released last, so if the process dies while stopping or deleting, the child
// still finishes the work. The byte must go out before the pipe closes, as end of file alone means
// a crash. `waitpid` then reaps the child.
PgServer::~PgServer() {
  if (running_) {
    (void)RunCommandAs("postgres", {Bin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w",
                                    "-t", "60", "stop"});
  }
  if (!dir_.empty()) fs::remove_all(dir_);
  if (watchdog_ > 0) {
    [[maybe_unused]] ssize_t n = ::write(watchdog_pipe_, "d", 1);
    ::close(watchdog_pipe_);
    while (::waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// `-w` waits until the server accepts connections or 60 s pass. The port comes from the
// configuration file, so a restart keeps it.
Status PgServer::Start() {
  auto r = RunCommandAs("postgres", {Bin("pg_ctl"), "-D", dir_ + "/data", "-l", dir_ + "/log", "-w",
                                     "-t", "60", "start"});
  if (!r) return Wrap("starting PostgreSQL", r.error());
  running_ = true;
  return {};
}

Status PgServer::Stop() {
  auto r = RunCommandAs(
      "postgres", {Bin("pg_ctl"), "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60", "stop"});
  if (!r) return Wrap("stopping PostgreSQL", r.error());
  // Changed only on success, so after a failed stop the destructor tries again with an immediate
  // one.
  running_ = false;
  return {};
}

// libpq takes a host that begins with a slash as the directory of a Unix socket, so `dir_` serves
// as the host.
std::string PgServer::AdminConnString(const std::string& db) const {
  return fmt::format("host={} port={} user=postgres dbname={}", dir_, port_, db);
}

Status PgServer::Exec(const std::string& db, const std::string& sql) const {
  auto value = QueryValue(db, sql);
  if (!value) return std::unexpected(value.error());
  return {};
}

// Opens a connection for each call and returns the first column of the first row as text. The
// result is an empty string for a command, for no rows and for NULL alike. With several statements
// in `sql`, `PQexec` reports only the last result.
Result<std::string> PgServer::QueryValue(const std::string& db, const std::string& sql) const {
  PGconn* conn = PQconnectdb(AdminConnString(db).c_str());
  struct Finish {
    PGconn* C;
    ~Finish() { PQfinish(C); }
  } finish{conn};
  if (PQstatus(conn) != CONNECTION_OK) return Failf("connecting: {}", PQerrorMessage(conn));
  PGresult* res = PQexec(conn, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  std::string value;
  if (st == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0)
    value = PQgetvalue(res, 0, 0);
  // The value and the message point into `res`, so both are copied before `PQclear` frees it.
  std::string error = PQresultErrorMessage(res);
  PQclear(res);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return Failf("{}: {}", sql, error);
  return value;
}

Status PgServer::RunFile(const std::string& db, const std::string& path) const {
  return Psql(dir_, port_, db, {"-f", path});
}

Result<std::string> PgServer::NewKeaDatabase() {
  const std::string name = fmt::format("kea_{}", next_db_++);
  // PostgreSQL refuses to clone a database that other sessions are using, so no connection to
  // `kea_template` may be open on this server. The counter gives kea_0, kea_1 and so on, unique
  // within one server.
  if (auto s = Exec("postgres", fmt::format("CREATE DATABASE {} TEMPLATE kea_template", name));
      !s) {
    return std::unexpected(s.error());
  }
  return name;
}

Status PgServer::InstallLeaseEvents(const std::string& db) const {
  return RunFile(db, SourcePath("packaging/sql/lease-events.sql"));
}

Status PgServer::RemoveLeaseEvents(const std::string& db) const {
  return RunFile(db, SourcePath("packaging/sql/lease-events-remove.sql"));
}

// Roles belong to the whole cluster, so the new password holds for all databases of this server,
// including those of later tests if it is shared.
Status PgServer::SetRolePassword(std::string_view password) const {
  PGconn* conn = PQconnectdb(AdminConnString("postgres").c_str());
  // Escaping needs the connection for its encoding and adds the surrounding quotes itself. The
  // result is copied into `sql` before it is freed.
  char* quoted = PQescapeLiteral(conn, password.data(), password.size());
  std::string sql = fmt::format("ALTER ROLE {} PASSWORD {}", kRole, quoted ? quoted : "NULL");
  PQfreemem(quoted);
  PQfinish(conn);
  return Exec("postgres", sql);
}

}  // namespace marrowgate::kea::testing
