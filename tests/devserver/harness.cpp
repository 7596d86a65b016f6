/*
 * Drives the server binary for tests as a child process: it is started with posix_spawn, its
 * standard error goes through a pipe to a reader thread, and that thread appends to a log under a
 * mutex and wakes waiters through a condition variable. start() can then wait until the log names
 * the listening port, and stop(), reap() and the destructor end the child and join the reader.
 * talk(), KeptSession and fetch() log on through the session layer and collect each command's
 * return code and page. RawConn sends raw bytes over a plain loopback socket and reads until the
 * server closes. Every wait is bounded by kWait.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "session/command_exchange.h"
#include "support/devserver_port.h"

extern char** environ;

namespace devtest {

// A non-empty VZ_DEVSERVER_BIN wins. Otherwise the path is built two directories above this test
// executable, e.g. /b/tests/x gives /b/devserver/vozarudu-devserver.
std::string serverBinary() {
  const char* bin = std::getenv("VZ_DEVSERVER_BIN");
  if (bin != nullptr && *bin != '\0') return bin;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "devserver" / "vozarudu-devserver").string();
}

// A child still running is killed, and stop() reaps it. The reader is joined last, because it ends
// only once the pipe reaches end of file.
DevServer::~DevServer() {
  if (pid_ > 0) stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

void DevServer::start(const std::vector<std::string>& args, bool waitForPort) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> all = {serverBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error becomes the pipe's write end, and both original descriptors are
  // closed in the child so that it holds only stderr.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end: otherwise the reader's read would never see end of file
  // after the child exits.
  close(fds[1]);
  ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
  // fd is captured by value, because fds is local to start(). Each chunk wakes every waiter, and
  // end of stream sets eof_ so that waits stop early.
  reader_ = std::thread([this, fd = fds[0]] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      log_.append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    changed_.notify_all();
  });
  if (!waitForPort) return;
  int port = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate re-parses the whole log on each wakeup and ends the wait on a found port or on
    // end of stream. If kWait passes first, port stays 0 and the assertion fails with the log.
    changed_.wait_for(lock, kWait, [&] {
      port = vztest::devserverPort(log_, &listenAddress_);
      return port != 0 || eof_;
    });
  }
  ASSERT_NE(port, 0) << log();
  port_ = std::to_string(port);
}

int DevServer::stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return reap();
}

// Polls with WNOHANG every 5 ms until the deadline. On a timeout the child is killed, waited for
// with a blocking call, and -1 is returned. After a normal exit the reader is joined, so the log
// is complete.
int DevServer::reap() {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return status;
}

void DevServer::abortNow() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

// The wait can also end on end of stream, so the second find decides the result.
bool DevServer::waitForLog(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWait, [&] {
    return log_.find(text) != std::string::npos || eof_;
  }) && log_.find(text) != std::string::npos;
}

std::string DevServer::log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

namespace {

// The output is read only when the return code is 0 and the size is positive. Otherwise page stays
// empty, and size keeps the value reported, or -1 when none was.
Reply runCommand(SessionDesc* session, const std::string& command) {
  Reply reply;
  sendCmdToServer(session, command.data(), static_cast<int>(command.size()));
  reply.rc = getCmdReturnCode(session, &reply.size);
  if (reply.rc == 0 && reply.size > 0) {
    // One spare byte past the reported size; only the bytes actually received are kept in page.
    std::vector<unsigned char> buf(static_cast<std::size_t>(reply.size) + 1);
    const int got = getCmdOutput(session, buf.data(), reply.size);
    if (got > 0) {
      reply.page.assign(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(got));
    }
  }
  return reply;
}

}  // namespace

Exchange talk(DevServer& server, const std::string& id, const std::string& password,
              const std::vector<std::string>& commands, const std::string& viaPort) {
  // The whole exchange runs under the deadline, so a server that stops answering is killed instead
  // of blocking the test.
  return withDeadline(server, [&] {
    Exchange ex;
    SessionDesc* session = createSession();
    if (session == nullptr) return ex;
    char host[] = "127.0.0.1";
    std::string port = viaPort.empty() ? server.port() : viaPort;
    // Zeroed 65-byte buffers with at most 64 bytes copied always end in a NUL, and longer ids or
    // passwords are cut to 64 characters.
    char idBuf[65] = {};
    char pwBuf[65] = {};
    std::strncpy(idBuf, id.c_str(), 64);
    std::strncpy(pwBuf, password.c_str(), 64);
    ex.openRc = openSession(session, host, port.data(), idBuf, pwBuf);
    // Recorded even when the logon fails, and so it reflects the session as openSession left it.
    ex.convertText = session->convertText;
    if (ex.openRc == SM_RC_OK) {
      for (const std::string& command : commands) ex.replies.push_back(runCommand(session, command));
      // "BYE" goes out only after a successful logon; a failed one sends nothing more.
      sendCmdToServer(session, "BYE", 3);
    }
    destroySession(session);
    return ex;
  });
}

KeptSession::KeptSession(const std::string& port, const std::string& id,
                         const std::string& password) {
  session_ = createSession();
  if (session_ == nullptr) return;
  char host[] = "127.0.0.1";
  std::string portBuf = port;
  char idBuf[65] = {};
  char pwBuf[65] = {};
  std::strncpy(idBuf, id.c_str(), 64);
  std::strncpy(pwBuf, password.c_str(), 64);
  openRc_ = openSession(session_, host, portBuf.data(), idBuf, pwBuf);
  if (openRc_ != SM_RC_OK) return;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // getsockname on the session's socket gives the client-side port. It is kept only for IPv4, and
  // otherwise localPort_ stays empty.
  if (getsockname(session_->link.connection->sock, reinterpret_cast<sockaddr*>(&local), &len) ==
          0 &&
      local.ss_family == AF_INET) {
    localPort_ = std::to_string(ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port));
  }
}

KeptSession::~KeptSession() {
  if (session_ != nullptr) destroySession(session_);
}

Reply KeptSession::command(const std::string& command) { return runCommand(session_, command); }

void KeptSession::bye() { sendCmdToServer(session_, "BYE", 3); }

// With no open connection the answer is false. Otherwise it waits up to 'wait' for the socket to
// become readable, then peeks one byte. A return of 0 means end of stream; unread data or a
// timeout means false. MSG_PEEK leaves any byte in place for the session layer.
bool KeptSession::closedByServer(std::chrono::milliseconds wait) {
  if (session_ == nullptr || session_->link.connection == nullptr) return false;
  pollfd p{session_->link.connection->sock, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte;
  return recv(p.fd, &byte, 1, MSG_PEEK) == 0;
}

Reply fetch(DevServer& server, const std::string& command, const std::string& id,
            const std::string& password) {
  // An empty reply is returned when the logon fails, alongside the failed expectation.
  Exchange ex = talk(server, id, password, {command});
  EXPECT_EQ(ex.openRc, SM_RC_OK);
  return ex.replies.empty() ? Reply{} : ex.replies[0];
}

RawConn::RawConn(const std::string& port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port text is parsed with atoi, so text that is not a number gives port 0.
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is recorded rather than asserted, so tests can check connected().
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConn::~RawConn() { close(fd_); }

void RawConn::send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

bool RawConn::readUntilClosed(std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  char buf[4096];
  // Polls in 100 ms slices so the deadline is checked even when nothing arrives. A read of 0 or an
  // error counts as closed; a null 'got' discards the bytes.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return true;
    if (got != nullptr) got->append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

}  // namespace devtest
