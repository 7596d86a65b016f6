// "-check", run as an administrator runs it, against an installation made here: the program's
// directory, a configuration directory, a trace file and an audit log, and the stand-in server
// on loopback as the default server. The web server's account is nobody's when the tests run as
// root (the files are then given to it as a real installation gives them to the web server's
// account), else this process's own.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/password_file.h"
#include "config/user_credentials.h"
#include "support/capture.h"
#include "support/fsfault.h"
#include "support/relay_support.h"

namespace {

// Evaluated once, at static initialisation. It decides whether the installation is handed to the
// nobody account and which account -check is told to examine.
const bool kRoot = geteuid() == 0;

// The same name goes into -account= and into every expected message, so the two always agree.
// Under root it is "nobody", whose group the files are given to. Otherwise it is the effective
// user's name, or the numeric uid when the password database has no entry for it.
std::string accountName() {
  if (kRoot) return "nobody";
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

// Output is matched line by line by prefix. A trailing newline adds no empty last element, because
// getline stops at end of input.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A working installation: the program's directory with its data files, the trace file and the
// audit log in it; the configuration directory with the options and password files, laid out
// for the setup form (root's directory of the account's group, files the group may write).
class Installation {
 public:
  // The order of the steps matters: data files, then an empty trace file and audit log, then the
  // password file and options. Only after that are ownership and modes set, so the chown and chmod
  // calls find every file present.
  explicit Installation(const std::string& port) {
    vztest::copyDataFiles(work_);
    work_.write("trace.txt", "");
    work_.write("audit.log", "");
    EXPECT_EQ(psWritePswdFile(vztest::kAdminId.c_str(), vztest::kAdminPassword.c_str()), 0);
    setOptions("127.0.0.1", port);
    // The account must be able to enter the program's directory to read the templates there. Mode
    // 0755 grants that whatever the tests' umask left.
    EXPECT_EQ(chmod(work_.path().c_str(), 0755), 0);
    // Under root, the configuration directory becomes root:nobody 0750 and both files root:nobody
    // 0660. The account can then read them, and its group may write the files. The trace file and
    // audit log are owned outright by nobody.
    if (kRoot) {
      EXPECT_EQ(chown(config_.path().c_str(), 0, vztest::kNobody), 0);
      EXPECT_EQ(chmod(config_.path().c_str(), 0750), 0);
      for (const char* name : {"vozarudu.cfg", ".zvtpswd"}) {
        EXPECT_EQ(chown(config_.file(name).c_str(), 0, vztest::kNobody), 0);
        EXPECT_EQ(chmod(config_.file(name).c_str(), 0660), 0);
      }
      for (const char* name : {"trace.txt", "audit.log"}) {
        EXPECT_EQ(chown(work_.file(name).c_str(), vztest::kNobody, vztest::kNobody), 0);
      }
    }
  }

  // The whole file is rewritten on each call, so server, port, trace path and CGIURL always change
  // together. An empty `port` gives "DEFAULTSERVERPORT=" with nothing after it, which the "no
  // port" row relies on.
  void setOptions(const std::string& server, const std::string& port) {
    config_.write("vozarudu.cfg", "DEFAULTSERVERADDRESS=" + server + "\nDEFAULTSERVERPORT=" +
                                      port + "\nTRACEFILE=" + work_.file("trace.txt") +
                                      "\nCGIURL=/cgi-bin\n");
  }

  // Stores `webUser`'s own credentials as root's command does, readable by the account.
  std::string addWebUser(const std::string& webUser, const std::string& id) {
    // Set on every call, so any later check also examines the stored web users' credentials. This
    // produces the "credentials of web user" line the first test expects.
    env_["VOZARUDU_USER_CREDENTIALS"] = "prefer";
    EXPECT_EQ(psWriteUserPswdFile(webUser.c_str(), id.c_str(), "secret"), 0);
    // For the plain name "bob" this yields vozarudu.users/bob, the path the rows below read and
    // corrupt directly.
    const std::string path =
        config_.file(std::string(kUsersDirName) + "/" + encodeWebUserName(webUser));
    // Only the group is changed, and only under root; the file's mode stays as it was written.
    if (kRoot) {
      EXPECT_EQ(chown(path.c_str(), 0, vztest::kNobody), 0);
    }
    return path;
  }

  // Runs "-check" as the web server's account's administrator, in the program's directory.
  vztest::CgiRun check(const std::vector<std::string>& extraArgs = {}) const {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    // Extra arguments are appended after -check and -account=, so a row can add -configDir= or a
    // second -account=.
    req.args = {"-check", "-account=" + accountName()};
    req.args.insert(req.args.end(), extraArgs.begin(), extraArgs.end());
    // This is set before env_ is copied in, so an installation can point the audit log elsewhere.
    // The "missing directory" row does exactly that.
    req.env["VOZARUDU_AUDIT_LOG"] = work_.file("audit.log");
    for (const auto& [k, v] : env_) req.env[k] = v;
    return vztest::runCgi(req);
  }

  // These members are left public so tests can build expected paths from them and spoil files
  // directly.
  vztest::ConfigDir config_;
  vztest::TempDir work_;
  // The entries are copied into the environment of each check() run, overriding the defaults set
  // there.
  std::map<std::string, std::string> env_;  // more of the environment -check sees
};

TEST(SelfCheck, AGoodInstallationPassesAndTheServerAcceptsTheLogon) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  Installation inst(server.portText());
  // A domain-style name with a backslash checks that such a name is stored and reported exactly as
  // given.
  const std::string bobFile = inst.addWebUser("CORP\\bob", "BOB");
  const vztest::CgiRun res = inst.check();
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.err, "");
  const std::string address = "127.0.0.1:" + server.portText();
  const std::string who = accountName();
  const std::vector<std::string> expected = {
      "ok: the web server's account checked below is " + who,
      "ok: " + inst.work_.file("pxyjump.html") + " is there and " + who + " can read it",
      "ok: " + inst.work_.file("pxycfgform.html") + " is there and " + who + " can read it",
      "ok: " + inst.work_.file("prodname.txt") + " is there and " + who + " can read it",
      "ok: the configuration directory is " + inst.config_.path(),
      "ok: " + inst.config_.file("vozarudu.cfg") + " is there and " + who + " can read it",
      "ok: " + inst.config_.file(".zvtpswd") + " is there and " + who + " can read it",
      "ok: the credentials of ADMIN in " + inst.config_.file(".zvtpswd") +
          " decipher on this host",
      "ok: the credentials of web user CORP\\bob (ID BOB) in " + bobFile +
          " decipher on this host",
      "ok: the trace file " + inst.work_.file("trace.txt") + " can be written by " + who,
      "ok: the audit log " + inst.work_.file("audit.log") + " can be written by " + who,
      "ok: the default server's name 127.0.0.1 resolves (to 127.0.0.1)",
      "ok: the default server " + address + " answers",
      "ok: the default server " + address + " accepted the logon of ADMIN",
  };
  // Each expected line must start some output line, in any order. The prefix match leaves room for
  // further text after it.
  const std::vector<std::string> lines = linesOf(res.out);
  for (const std::string& want : expected) {
    bool found = false;
    for (const std::string& line : lines) found = found || line.starts_with(want);
    EXPECT_TRUE(found) << want << "\nin:\n" << res.out;
  }
  // Apart from the expected lines, any extra line may only be a note or warning, never an error.
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("error: ")) << line;
    // One line each, and every one says what it is.
    EXPECT_TRUE(line.starts_with("ok: ") || line.starts_with("note: ") ||
                line.starts_with("warning: "))
        << line;
  }
  // The check wrote nothing to the trace file it examined (the audit line of the run itself is
  // the one thing written).
  EXPECT_EQ(inst.work_.read("trace.txt"), "");
}

// Each broken setup gives exit status 1 and an error line that says what is wrong and how to
// fix it.
TEST(SelfCheck, BrokenSetupsAreNamedWithTheirFix) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  const std::string port = server.portText();
  const std::string who = accountName();
  // This is a port with nothing accepting on it, used by the "nothing listens" row.
  vztest::RefusingPort closed;
  // The stages run in order: spoil the fresh installation, pass args to -check, then expect some
  // output line to begin with error().
  struct Row {
    const char* name;
    std::function<void(Installation&)> spoil;
    std::vector<std::string> args;
    std::function<std::string(const Installation&)> error;  // the start of the error line
  };
  const Row rows[] = {
      {"no account", [](Installation&) {}, {"-account=nosuch-vz-account"},
       [](const Installation&) {
         return "error: there is no account nosuch-vz-account on this host, so its permissions "
                "are not checked: name the account the web server runs the program as with "
                "-account=NAME";
       }},
      {"a template missing",
       [](Installation& i) { std::filesystem::remove(i.work_.file("pxyjump.html")); }, {},
       [](const Installation& i) {
         return "error: " + i.work_.file("pxyjump.html") +
                " is missing (No such file or directory): run -check in the program's directory";
       }},
      {"no configuration directory", [](Installation&) {}, {"-configDir=/nonexistent-vz"},
       [](const Installation&) {
         return std::string("error: the configuration directory /nonexistent-vz (named by "
                            "-configDir= or VOZARUDU_CONFIG_DIR) does not exist: create it");
       }},
      {"no password file",
       [](Installation& i) { std::filesystem::remove(i.config_.file(".zvtpswd")); }, {},
       [](const Installation& i) {
         return "error: " + i.config_.file(".zvtpswd") +
                " is not there: store the credentials, as root: vozarudu -proxyId=ID "
                "-proxyPassword";
       }},
      {"password file the account cannot read",
       [](Installation& i) { chmod(i.config_.file(".zvtpswd").c_str(), kRoot ? 0600 : 0200); },
       {},
       [&who](const Installation& i) {
         return "error: " + i.config_.file(".zvtpswd") +
                " cannot be read by the web server's account: " + who + " cannot read " +
                i.config_.file(".zvtpswd");
       }},
      {"credentials written on another host",
       [](Installation& i) {
         std::string file = i.config_.read(".zvtpswd");
         // Flipping the low bit of the last byte corrupts the stored secret while keeping the
         // file's length and layout.
         file[file.size() - 1] ^= 0x01;
         i.config_.write(".zvtpswd", file);
       },
       {},
       [](const Installation& i) {
         return "error: the password in " + i.config_.file(".zvtpswd") +
                " does not decipher on this host";
       }},
      {"trace file the account cannot write",
       [](Installation& i) {
         if (kRoot) {
           // Under root, 0444 alone would not stop nobody, which owns the file, from changing its
           // mode back. Owner root:root takes the file away from it entirely.
           EXPECT_EQ(chown(i.work_.file("trace.txt").c_str(), 0, 0), 0);
         }
         chmod(i.work_.file("trace.txt").c_str(), 0444);
       },
       {},
       [&who](const Installation& i) {
         return "error: the trace file " + i.work_.file("trace.txt") + " cannot be written by " +
                who;
       }},
      {"audit log in a missing directory",
       [](Installation& i) { i.env_["VOZARUDU_AUDIT_LOG"] = i.work_.file("none/audit.log"); },
       {},
       [&who](const Installation& i) {
         return "error: the audit log " + i.work_.file("none/audit.log") + " is not there and " +
                who + " cannot create it";
       }},
      {"an invalid VOZARUDU_USER_CREDENTIALS",
       [](Installation& i) { i.env_["VOZARUDU_USER_CREDENTIALS"] = "yes"; }, {},
       [](const Installation&) {
         return std::string("error: VOZARUDU_USER_CREDENTIALS=yes is not off, prefer or require");
       }},
      {"required own credentials, and no web users' directory the setup form can create",
       [](Installation& i) {
         i.env_["VOZARUDU_USER_CREDENTIALS"] = "require";
         // Without root, 0550 takes write permission away from the configuration directory, so no
         // vozarudu.users can be made in it. Under root the directory is already root:nobody 0750,
         // which the group cannot write.
         if (!kRoot) chmod(i.config_.path().c_str(), 0550);
       },
       {},
       [](const Installation& i) {
         return "error: the web users' directory " + i.config_.file("vozarudu.users") +
                " is not there (every web user is refused until their own credentials are "
                "stored), and the setup form cannot create it";
       }},
      {"a web user's password file the account cannot read",
       [](Installation& i) { chmod(i.addWebUser("bob", "BOB").c_str(), kRoot ? 0600 : 0200); },
       {},
       [&who](const Installation& i) {
         const std::string path = i.config_.file("vozarudu.users/bob");
         return "error: " + path + " (the credentials of web user bob) cannot be read by the "
                "web server's account: " + who + " cannot read " + path;
       }},
      {"a web user's credentials written on another host",
       [](Installation& i) {
         i.addWebUser("bob", "BOB");
         std::string file = i.config_.read("vozarudu.users/bob");
         file[file.size() - 1] ^= 0x01;
         i.config_.write("vozarudu.users/bob", file);
       },
       {},
       [](const Installation& i) {
         return "error: the password in " + i.config_.file("vozarudu.users/bob") +
                " does not decipher on this host";
       }},
      {"nothing listens on the port",
       [&closed](Installation& i) { i.setOptions("127.0.0.1", closed.port()); }, {},
       [&closed](const Installation&) {
         return "error: the default server 127.0.0.1:" + closed.port() + " does not answer";
       }},
      {"a password the server does not accept",
       [](Installation& i) {
         // The file is rewritten with a wrong password. Under root it is given to the account's
         // group again so that reading it still succeeds, and the refusal comes from the server
         // rather than from permissions.
         EXPECT_EQ(psWritePswdFile(vztest::kAdminId.c_str(), "WRONG"), 0);
         if (kRoot) {
           EXPECT_EQ(chown(i.config_.file(".zvtpswd").c_str(), 0, vztest::kNobody), 0);
         }
       },
       {},
       [&port](const Installation&) {
         return "error: the default server 127.0.0.1:" + port +
                " refused the logon: the server did not accept the ID ADMIN or the password";
       }},
      {"a name that does not resolve",
       [&port](Installation& i) { i.setOptions("nonexistent.invalid", port); }, {},
       [](const Installation&) {
         return std::string("error: the default server's name nonexistent.invalid does not "
                            "resolve");
       }},
      {"a server the allow-list does not name",
       [](Installation& i) { i.env_["VOZARUDU_ALLOWED_SERVERS"] = "adminserver.example.com"; },
       {},
       [&port](const Installation&) {
         return "error: VOZARUDU_ALLOWED_SERVERS does not name the default server 127.0.0.1:" +
                port;
       }},
      {"no port", [](Installation& i) { i.setOptions("127.0.0.1", ""); }, {},
       [](const Installation&) {
         return std::string("error: the default server 127.0.0.1 has no port: set it, as root: "
                            "vozarudu -tcpp=PORT");
       }},
  };
  // SCOPED_TRACE tags every failure with the row's name.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Installation inst(port);
    r.spoil(inst);
    const vztest::CgiRun res = inst.check(r.args);
    // Status 1 marks a broken setup. The refused-option case below exits with 2 instead.
    EXPECT_EQ(res.status, 1);
    const std::string want = r.error(inst);
    bool found = false;
    for (const std::string& line : linesOf(res.out)) found = found || line.starts_with(want);
    EXPECT_TRUE(found) << want << "\nin:\n" << res.out;
  }
}

// -check looks and changes nothing; it takes only what says what to check.
TEST(SelfCheck, TakesNoOtherOptions) {
  // The port is never contacted, because -check rejects the extra option before checking anything.
  // The installation is const since check() is a const method.
  const Installation inst("1580");
  const std::string before = inst.config_.read("vozarudu.cfg");
  // -tcps is an option that would change the configuration. Its rejection leaves stdout empty and
  // the options file byte for byte as before.
  const vztest::CgiRun res = inst.check({"-tcps=elsewhere"});
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err,
            "ERROR: -check changes nothing and takes only -account= and -configDir= beside it, "
            "not -tcps.\n");
  EXPECT_EQ(inst.config_.read("vozarudu.cfg"), before);
}

}  // namespace
