// The GET relay, run as the web server runs the program: the page the server answers with, what
// is sent to the server, how the server is chosen, and every way the relay can fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/requests.h"
#include "config/options_file.h"
#include "page/product.h"
#include "relay/connection.h"
#include "relay/transfer.h"
#include "request/url_rewrite.h"
#include "support/relay_support.h"

namespace {

using vztest::kRelayHeader;
using vztest::shippedErrorPage;

constexpr int kFailed = 255;  // the relays' -1 as a process status

class GetRelay : public vztest::RelayTest {
 protected:
  // The jump page exactly as the proxy shows it for the JUMP command.
  std::string jumpPage() { return get("JUMP=1").out; }
};

TEST_F(GetRelay, DefaultServerRootPageFromTheStandInServer) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  setOptions("127.0.0.1", server.portText());
  // Without a query, and with a URL but no SERVER: always the default server's "/".
  for (const std::string query : {"", "URL=%2Fforms%2Fsample"}) {
    SCOPED_TRACE(query);
    const vztest::CgiRun run = get(query);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << run.out;
    const std::string page = run.out.substr(kRelayHeader.size());
    EXPECT_EQ(page.find("HTTP/1.0 200"), std::string::npos);
    EXPECT_EQ(page.find("Server: QARN_HTTP"), std::string::npos);
    EXPECT_EQ(page.find("Content-type"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>path</td><td><code>/</code></td></tr>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr><td>PROXYURL</td><td><code>/cgi-bin</code></td></tr>"),
              std::string::npos);
  }
}

TEST_F(GetRelay, ObjectNameWithSlashReachesTheServerAsOneSegment) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  setOptions("127.0.0.1", server.portText());
  // As a browser sends the link: the whole query escaped once more.
  const vztest::CgiRun run =
      get("SERVER=http%3A%2F%2F127.0.0.1%3A" + server.portText() +
          "&URL=%2Fgroup%2Fobject%2Fdisk%2Fpool1%2Ftask%2Fview");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << run.out;
  EXPECT_NE(run.out.find("<code>/group/object/disk%2Fpool1/task/view</code>"), std::string::npos)
      << run.out;
}

TEST_F(GetRelay, SendsTheRequestLineAndRelaysThePageByteForByte) {
  const std::string reply =
      "HTTP/1.0 200 OK\r\nServer: QARN_HTTP/5.1\r\nContent-type: text/html\r\n\r\n"
      "<p>Content-Type stays, a + b</p>\nlast line without newline";
  vztest::ScriptedPeer peer(vztest::relayScript("HTML /x%20y PROXYURL=/cgi-bin\n", "", reply));
  setOptions("", "", "/cgi-bin");
  // "/x y" holds no object segment: no escaping except that of the query itself.
  const vztest::CgiRun run = get("SERVER=127.0.0.1:" + peer.portText() + "&url=/x%2520y");
  const vztest::PeerState& st = peer.finish();
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kRelayHeader + std::string(16, ' ') + "\n" + std::string(22, ' ') + "\n" +
                         std::string(24, ' ') +
                         "\n\r\n<p>Content-Type stays, a + b</p>\nlast line without newline");
}

// A GET's page path reaches the server as one path: a URL value that spells out the rest of a
// POST's request line (quotes and blanks, once decoded) must not make the server see a POST. A
// page of another site can send such a GET with the administrator's login, where the same data
// as a POST would be refused.
TEST_F(GetRelay, PathCannotTurnTheRequestIntoAPost) {
  setOptions("", "");
  const std::string forged = "URL=%22/forms/result%22%20POST=%22POOL=x%22";
  const std::string overTokenLimit = "/object" + std::string(256, '/');
  struct Row {
    std::string query, line;
  };
  const Row rows[] = {
      {forged, "HTML %22/forms/result%22%20POST=%22POOL=x%22 PROXYURL=/cgi-bin\n"},
      // Paths the object conversion leaves alone: none of "object", or too many segments.
      {"URL=/a+b%0D%0A%09c", "HTML /a%20b%0D%0A%09c PROXYURL=/cgi-bin\n"},
      {"URL=" + overTokenLimit + "%22%20POST=%22x",
       "HTML " + overTokenLimit + "%22%20POST=%22x PROXYURL=/cgi-bin\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query.substr(0, 60));
    vztest::ScriptedPeer peer(vztest::relayScript(row.line, "", "page"));
    const vztest::CgiRun run = get("SERVER=127.0.0.1:" + peer.portText() + "&" + row.query);
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(run.out, kRelayHeader + "page");
  }

  // The stand-in server takes the line apart as the administration server does: it finds no
  // such page, and no posted field.
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  const vztest::CgiRun run = get("SERVER=127.0.0.1:" + server.portText() + "&" + forged);
  EXPECT_EQ(run.out, shippedErrorPage("Command issued against the server failed.\n<br>\n"
                                      "The server has no page \"/forms/result\" "
                                      "POST=\"POOL=x\" (RC_NOTFOUND).\n",
                                      vztest::kEmptyOptionsTable, 404));
}

// Line breaks in a query's names and values, its page path, its server address and a server's
// return-code text are traced spelled out: every line of the trace is one the proxy wrote.
TEST_F(GetRelay, TraceShowsLineBreaksFromOutsideSpelledOut) {
  setOptions("", "", "/cgi-bin", "trace.txt");
  const std::string forge = "%0D%0A(vozarudu, 1) FORGED";
  const std::string shown = "\\r\\n(vozarudu, 1) FORGED";
  vztest::ScriptedPeer peer(vztest::relayScript(
      "HTML /x%0D%0A(vozarudu,%201)%20FORGED PROXYURL=/cgi-bin\n",
      "RC_NOTFOUND 0\r\n(vozarudu, 1) FORGED", ""));
  get("FORCETRACE=1&SERVER=127.0.0.1:" + peer.portText() + "&URL=/x" + forge + "&A" + forge +
      "=v" + forge);
  EXPECT_EQ(peer.finish().error, "");
  // A port nobody listens on, followed by a path: the address is traced on its way to the
  // connection.
  std::string closedPort;
  {
    vztest::Listener probe;
    closedPort = probe.portText();
  }
  get("SERVER=127.0.0.1:" + closedPort + "/" + forge + "&URL=/");

  const std::string trace = work_.read("trace.txt");
  EXPECT_EQ(trace.find('\r'), std::string::npos) << trace;
  std::size_t lineStart = 0;
  while (lineStart < trace.size()) {
    const std::size_t end = trace.find('\n', lineStart);
    const std::string line = trace.substr(lineStart, end - lineStart);
    EXPECT_FALSE(line.starts_with("(vozarudu, 1) FORGED") ||
                 line.starts_with("(VOZARUDU, 1) FORGED"))
        << "a forged line in:\n" << trace;
    if (end == std::string::npos) break;
    lineStart = end + 1;
  }
  const std::string port = peer.portText();
  for (const std::string& expected : {
           "Query was: FORCETRACE=1,SERVER=127.0.0.1:" + port + ",URL=/x" + shown + ",A" +
               "\\r\\n(VOZARUDU, 1) FORGED=v" + shown + ",\n",
           "ConvertUrlBack: No Objects in URL /x" + shown + ".\n",
           "server response is (RC_NOTFOUND 0" + shown + ")\n",
           "Server URL is (127.0.0.1:" + closedPort + "/" + shown + ")\n",
       }) {
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\nin:\n" << trace;
  }
}

// A stored CGI URL that is no absolute path on this web server (a script URL, another host,
// markup) is used nowhere: the program's links, forms and the servers' PROXYURL take the path
// the web server runs it under instead, and the trace says why.
TEST_F(GetRelay, StoredCgiUrlThatIsNoPathIsNotUsed) {
  const auto getAs = [this](const std::string& query) {
    vztest::CgiRequest req = vztest::proxyRequest(work_.path());
    req.env["REQUEST_METHOD"] = "GET";
    req.env["QUERY_STRING"] = query;
    req.env["SCRIPT_NAME"] = "/cgi-bin/derezadud";
    return vztest::runCgi(req);
  };
  for (const std::string stored : {"javascript:alert(document.domain)//", "//evil.example",
                                   "/\\evil.example", "/x onclick=alert(1)>", "http://evil/x"}) {
    SCOPED_TRACE(stored);
    setOptions("", "", stored, "trace.txt");
    vztest::ScriptedPeer peer(
        vztest::relayScript("HTML /x PROXYURL=/cgi-bin/derezadud\n", "", "page"));
    EXPECT_EQ(getAs("SERVER=127.0.0.1:" + peer.portText() + "&URL=/x").out, kRelayHeader + "page");
    EXPECT_EQ(peer.finish().error, "");

    const std::string jump = getAs("JUMP=1").out;
    EXPECT_NE(jump.find("<FORM METHOD=GET ACTION=/cgi-bin/derezadud>"), std::string::npos) << jump;

    setOptions("h", "1580", stored, "trace.txt");
    EXPECT_EQ(getAs("SERVER=h&URL=/").out,
              shippedErrorPage("An internal error occured in zvtproxy!<br>\nthe server address "
                               "has no port: ask for host:port (SERVER=myhost:1580), or set the "
                               "default server and port in the setup form\n",
                               vztest::optionsTable("/cgi-bin/derezadud", "h", "1580"), 400,
                               "/cgi-bin/derezadud"));
    const std::string trace = vztest::normalizeTrace(work_.read("trace.txt"));
    EXPECT_NE(trace.find("(vozarudu, N) The stored CGI URL (" + stored +
                         ") is not an absolute path on this web server; it is ignored.\n"),
              std::string::npos)
        << trace;
    std::remove(work_.file("trace.txt").c_str());
  }
}

// The forms a SERVER value may take: a scheme or anything else before "//" is dropped, what
// follows the port is ignored, and the value is decoded once more before it is used.
TEST_F(GetRelay, ServerTargetForms) {
  setOptions("", "");
  const std::string targets[] = {
      "127.0.0.1:{port}",
      "http%3A%2F%2F127.0.0.1%3A{port}",
      "anything%2F%2F127.0.0.1%3A{port}%2Fx",
      "127.0.0.1%253A{port}",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    vztest::ScriptedPeer peer(vztest::relayScript("HTML / PROXYURL=/cgi-bin\n", "", "page"));
    std::string query = "SERVER=" + target + "&URL=/";
    query.replace(query.find("{port}"), 6, peer.portText());
    const vztest::CgiRun run = get(query);
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(run.out, kRelayHeader + "page");
  }
}

// A default server may be stored with a scheme in front ("//" drops it) and a port with blanks
// around it (a hand-edited file): both reach the server.
TEST_F(GetRelay, StoredDefaultServerForms) {
  struct Row {
    std::string server, port;
  };
  const Row rows[] = {
      {"http://127.0.0.1", "{port}"},
      {"127.0.0.1", "{port} "},
      {"127.0.0.1", "\t{port}"},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.server + ":" + row.port);
    vztest::ScriptedPeer peer(vztest::relayScript("HTML / PROXYURL=/cgi-bin\n", "", "page"));
    row.port.replace(row.port.find("{port}"), 6, peer.portText());
    setOptions(row.server, row.port);
    const vztest::CgiRun run = get("");
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(run.out, kRelayHeader + "page");
  }
}

// The page after a setup answers the whole query "SAVED=1" only: a pair named SAVED in any
// other query, such as one a server's link carries inside its URL, is relayed like the rest.
TEST_F(GetRelay, OnlyTheWholeQuerySavedIsThePageAfterASetup) {
  setOptions("", "");
  struct Row {
    std::string query, line;
  };
  const Row rows[] = {
      {"SERVER=127.0.0.1:{port}&URL=/group/activity%3Fx%3D1%26saved%3D1",
       "HTML /group/activity?x=1 PROXYURL=/cgi-bin\n"},
      {"SAVED=1&SERVER=127.0.0.1:{port}&URL=/a", "HTML /a PROXYURL=/cgi-bin\n"},
      {"SERVER=127.0.0.1:{port}&URL=/b&SAVEDX=1", "HTML /b PROXYURL=/cgi-bin\n"},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.query);
    vztest::ScriptedPeer peer(vztest::relayScript(row.line, "", "page"));
    row.query.replace(row.query.find("{port}"), 6, peer.portText());
    const vztest::CgiRun run = get(row.query);
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(run.out, kRelayHeader + "page");
  }
}

TEST_F(GetRelay, ChoosesTheJumpPageOrReportsBadDefaults) {
  setOptions("", "");
  const std::string jump = jumpPage();
  ASSERT_TRUE(jump.starts_with(vztest::kPageHeader)) << jump;
  struct Row {
    std::string name, server, port, query;
    std::string out;
    int status;
  };
  const std::string badDefaults =
      "Errors with the default values for server and port were detected.  Please correct the "
      "problem.";
  const Row rows[] = {
      {"no query, no default", "", "", "", jump, 0},
      {"query decoding to nothing", "", "", "%00",
       shippedErrorPage("Nothing was submitted for this request", vztest::kEmptyOptionsTable, 400),
       0},
      {"query decoding to nothing, with a default server", "h", "1580", "%zz",
       shippedErrorPage("Nothing was submitted for this request",
                        vztest::optionsTable("/cgi-bin", "h", "1580"), 400),
       0},
      {"query without SERVER, no default", "", "", "URL=/x&A=1", jump, 0},
      {"only the default address", "h", "", "", shippedErrorPage(badDefaults), kFailed},
      {"only the default port", "", "1580", "URL=/x", shippedErrorPage(badDefaults), kFailed},
      // The generic text says what to do, and the request is a bad one.
      {"SERVER without a port", "", "", "SERVER=h&URL=/",
       shippedErrorPage("An internal error occured in zvtproxy!<br>\nthe server address has no "
                        "port: ask for host:port (SERVER=myhost:1580), or set the default "
                        "server and port in the setup form\n",
                        vztest::kEmptyOptionsTable, 400),
       kFailed},
      {"SERVERX without a value", "", "", "SERVERX&URL=/",
       shippedErrorPage("An internal error occured in zvtproxy!"), kFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setOptions(row.server, row.port);
    const vztest::CgiRun run = get(row.query);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.status, row.status);
  }
}

TEST_F(GetRelay, CredentialAndConnectionFailures) {
  setOptions("", "");
  // A port nobody listens on: bind one and let it go.
  std::string closedPort;
  {
    vztest::Listener probe;
    closedPort = probe.portText();
  }
  // After the session's text, a line on what happened and what to check; the way back to the
  // default server is not offered when that is the server that failed.
  const std::string refused = "Connection to 127.0.0.1 port " + closedPort + " was refused.\n";
  const std::string nobodyListens = "Nothing listens on 127.0.0.1:" + closedPort +
                                    ": check that the administration server is running and "
                                    "that " + closedPort + " is its port.";
  const std::string closedServer = "SERVER=127.0.0.1:" + closedPort + "&URL=/";
  struct Row {
    std::string name, server, port, query, lastError, advice, table;
  };
  const Row rows[] = {
      {"refused", "", "", closedServer, refused, nobodyListens, vztest::kEmptyOptionsTable},
      {"refused, with another default server", "127.0.0.1", "1", closedServer, refused,
       nobodyListens, vztest::optionsTable("/cgi-bin", "127.0.0.1", "1")},
      {"the default server refused", "127.0.0.1", closedPort, "", refused, nobodyListens,
       vztest::kEmptyOptionsTable},
      {"the default server, stored with a scheme and named by the request", "http://127.0.0.1",
       closedPort, closedServer, refused, nobodyListens, vztest::kEmptyOptionsTable},
      // A bracketed name that is no IPv6 address is never looked up.
      {"a name that does not resolve", "", "", "SERVER=[localhost]:1&URL=/",
       "Unable to resolve hostname [localhost]",
       "The name [localhost] did not resolve to an address: check the server's name in the "
       "request or the default server, and the name service of the web server's host.",
       vztest::kEmptyOptionsTable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setOptions(row.server, row.port);
    const vztest::CgiRun run = get(row.query);
    EXPECT_EQ(run.status, kFailed);
    EXPECT_EQ(run.out, shippedErrorPage("An internal error occured in the session layer.<br>\n"
                                        "Last error message: " + row.lastError + "\n<br>\n" +
                                            row.advice + "\n",
                                        row.table, 502));
  }
  setOptions("", "");

  // An ID line without a password block: access denied.
  config_.write(".zvtpswd", "ADMIN\n");
  EXPECT_EQ(get("SERVER=127.0.0.1:1&URL=/").out,
            shippedErrorPage("Access to the server denied\n"));
  // No password file at all.
  std::remove(config_.file(".zvtpswd").c_str());
  const vztest::CgiRun missing = get("SERVER=127.0.0.1:1&URL=/");
  // The page says what to do; the error log says which file, why and for which account.
  EXPECT_EQ(missing.out,
            shippedErrorPage("An internal error occured in zvtproxy!<br>\nthe proxy's credentials "
                             "cannot be read: set them in the setup form or from the shell, and "
                             "let the web server's account read them\n"));
  EXPECT_EQ(missing.status, kFailed);
  EXPECT_NE(missing.err.find("vozarudu: cannot read the password file " +
                             config_.file(".zvtpswd") + ": No such file or directory (running as user "),
            std::string::npos)
      << missing.err;
}

// The session layer's refusals reach the browser as the text of their code.
TEST_F(GetRelay, SessionRefusalsFromTheStandInServer) {
  setOptions("", "");
  struct Row {
    std::vector<std::string> serverArgs;
    std::string reason;
  };
  const Row rows[] = {
      {{"--no-proxy"},
       "The vozarudu server you were attempting to send this request to does not support the "
       "proxy protocol.\n"},
      {{"--start-status", "ADMIN=unknown"}, "Proxy ID was unknown to the vozarudu server.\n"},
      {{"--start-status", "ADMIN=locked"}, "The proxy id is locked on the this vozarudu server\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serverArgs.back());
    vztest::DevServer server(row.serverArgs);
    ASSERT_TRUE(server.running());
    const vztest::CgiRun run = get("SERVER=127.0.0.1:" + server.portText() + "&URL=/");
    EXPECT_EQ(run.out, shippedErrorPage(row.reason, vztest::kEmptyOptionsTable, 502));
    EXPECT_EQ(run.status, kFailed);
  }
}

// Whatever breaks once the server was reached is the server's failure (502), and a logon the
// server refuses says access was denied.
TEST_F(GetRelay, LogonFailuresOfTheServerAreTheGatewaysFailure) {
  setOptions("", "");
  vztest::step::AuthServer refusing;
  refusing.password = vztest::kAdminPassword;
  refusing.resultByte = 0;
  vztest::step::AuthServer outOfSequence;
  outOfSequence.password = vztest::kAdminPassword;
  outOfSequence.a2Code = 0x11;
  struct Row {
    std::string name;
    std::vector<vztest::Step> script;
    std::string reason;
  };
  const Row rows[] = {
      {"logon refused", vztest::step::openToReady(refusing), "Access to the server denied\n"},
      {"reply out of sequence",
       {vztest::step::expectVerb(), vztest::step::identifyReply(), vztest::step::expectVerb(),
        vztest::step::startReply(0), vztest::step::authA1A2(outOfSequence)},
       "An internal error occured in zvtproxy!"},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    row.script.push_back(vztest::step::expectEof());
    vztest::ScriptedPeer peer(row.script);
    const vztest::CgiRun run = get("SERVER=127.0.0.1:" + peer.portText() + "&URL=/");
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(run.out, shippedErrorPage(row.reason, vztest::kEmptyOptionsTable, 502));
    EXPECT_EQ(run.status, kFailed);
  }
}

// A failed write to standard output is traced, and the request still ends normally.
TEST_F(GetRelay, FailedWriteToTheBrowserIsTraced) {
  setOptions("", "");
  const std::string page(100000, 'p');
  vztest::ScriptedPeer peer(vztest::relayScript("HTML /x PROXYURL=/cgi-bin\n", "", page));
  vztest::CgiRequest req = vztest::proxyRequest(work_.path());
  req.env["REQUEST_METHOD"] = "GET";
  req.env["QUERY_STRING"] = "FORCETRACE=1&SERVER=127.0.0.1:" + peer.portText() + "&URL=/x";
  req.args = {"-c", "exec \"$0\" >/dev/full", req.program};
  req.program = "/bin/sh";
  const vztest::CgiRun run = vztest::runCgi(req);
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.status, 0);
  const std::string trace = vztest::normalizeTrace(work_.read("proxytrace.txt"));
  const std::string start = "(vozarudu, N)fwrite returned; rc=";
  const std::size_t at = trace.find(start);
  ASSERT_NE(at, std::string::npos) << trace;
  const std::string line = trace.substr(at, trace.find('\n', at) - at);
  EXPECT_NE(line.find(" amt=100000 errno=28"), std::string::npos) << line;
  EXPECT_NE(line, start + "100000 amt=100000 errno=28");
}

// Each way the page transfer can fail, against a server that plays the part.
TEST_F(GetRelay, TransferFailures) {
  setOptions("", "");
  const std::string line = "HTML /x PROXYURL=/cgi-bin\n";
  const std::string readError = shippedErrorPage(
      "Error reading page from QARN server.  Recieve of page aborted", vztest::kEmptyOptionsTable,
      502);
  const std::string failed = shippedErrorPage("Command issued against the server failed.\n",
                                              vztest::kEmptyOptionsTable, 502);
  // A page size beyond the bound is the server's fault; the relay's own page follows without a
  // second status.
  const std::string tooLarge =
      shippedErrorPage("Unable to allocate a memory!", vztest::kEmptyOptionsTable, 502) +
      shippedErrorPage("An internal error occured in zvtproxy!", vztest::kEmptyOptionsTable, 0);
  vztest::step::AuthServer auth;
  auth.password = vztest::kAdminPassword;
  struct Row {
    std::string name;
    std::vector<vztest::Step> script;
    std::string out;
    int status;
  };
  const Row rows[] = {
      // What the server's return code says follows the fixed text, with the status that fits.
      {"server has no such page", vztest::relayScript(line, "RC_NOTFOUND 0", ""),
       shippedErrorPage("Command issued against the server failed.\n<br>\n"
                        "The server has no page /x (RC_NOTFOUND).\n",
                        vztest::kEmptyOptionsTable, 404),
       0},
      {"administrator ID without the authority", vztest::relayScript(line, "RC_NOAUTH 12", ""),
       shippedErrorPage("Command issued against the server failed.\n<br>\n"
                        "The server refused the page /x (RC_NOAUTH): the proxy's administrator "
                        "ID lacks the authority for it.  Grant it on the server, or store an ID "
                        "that has it in the setup form.\n",
                        vztest::kEmptyOptionsTable, 403),
       0},
      {"server reports another error", vztest::relayScript(line, "RC_SYNTAX 0", ""),
       shippedErrorPage("Command issued against the server failed.\n<br>\n"
                        "The server answered RC_SYNTAX.\n",
                        vztest::kEmptyOptionsTable, 502),
       0},
      {"server reports an unknown code",
       vztest::relayScript(line, "RC_WHATEVER 10", ""),
       failed, 0},
      {"page size 0", vztest::relayScript(line, "RC_OK 0", ""), readError, 0},
      // The session layer drops a session whose page size cannot be followed.
      {"negative page size", vztest::relayScript(line, "RC_OK -5", "", false),
       failed, 0},
      {"page size whose size + 1 overflows", vztest::relayScript(line, "RC_OK 2147483647", "", false),
       failed, 0},
      // Beyond the bound nothing is allocated: the allocation failure's pages.
      {"page just beyond the size bound",
       vztest::relayScript(line, "RC_OK " + std::to_string(kMaxPageSize + 1), ""),
       tooLarge,
       kFailed},
      {"largest page size the session layer passes",
       vztest::relayScript(line, "RC_OK 2147483646", ""),
       tooLarge,
       kFailed},
      {"connection dropped mid-page",
       vztest::step::openToReady(auth) +
           std::vector<vztest::Step>{
               vztest::step::command(line, "RC_OK 5000", vztest::bytesOf(std::string(100, 'p'))),
               vztest::step::close()},
       readError, 0},
      {"connection dropped before the return code",
       vztest::step::openToReady(auth) +
           std::vector<vztest::Step>{vztest::step::expectBytes(line.size()),
                                     vztest::step::close()},
       failed, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vztest::ScriptedPeer peer(row.script);
    const vztest::CgiRun run = get("SERVER=127.0.0.1:" + peer.portText() + "&URL=/x");
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.status, row.status);
  }
}

TEST_F(GetRelay, MissingUrlIsReportedAfterTheSessionIsOpen) {
  setOptions("", "");
  vztest::step::AuthServer auth;
  auth.password = vztest::kAdminPassword;
  vztest::ScriptedPeer peer(vztest::step::openToReady(auth) +
                            std::vector<vztest::Step>{vztest::step::bye(),
                                                      vztest::step::expectEof()});
  // URLX is not URL, and a URL pair without a value counts as none.
  const vztest::CgiRun run = get("SERVER=127.0.0.1:" + peer.portText() + "&URLX=/x&URL");
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.out, shippedErrorPage("No URL was specified.", vztest::kEmptyOptionsTable, 400));
  EXPECT_EQ(run.status, kFailed);
}

TEST_F(GetRelay, ForcedTraceMasksThePasswordAndQuotesItsLines) {
  setOptions("", "", "/cgi-bin");
  const std::string reply = "HTTP/1.0 200 OK\nContent-type: text/html\n\nbody\n";
  vztest::ScriptedPeer peer(vztest::relayScript("HTML /x PROXYURL=/cgi-bin\n", "", reply));
  const vztest::CgiRun run = get("FORCETRACE=1&PSWD=topsecret&SERVER=127.0.0.1:" +
                                 peer.portText() + "&URL=/x&PSWDX&PSWD2=");
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kRelayHeader + "               \n                       \n\nbody\n");

  const std::string trace = vztest::normalizeTrace(work_.read("proxytrace.txt"));
  EXPECT_EQ(trace.find("topsecret"), std::string::npos);
  EXPECT_EQ(trace.find(vztest::kAdminPassword), std::string::npos);
  const std::string port = peer.portText();
  const std::string lines[] = {
      "(vozarudu, N) FORCETRACE option specified\n"
      "(vozarudu, N) optsP -> server () port () traceFile () cgiUrl (/cgi-bin)\n"
      "(vozarudu, N) Query was: FORCETRACE=1,PSWD=*****,SERVER=127.0.0.1:" + port +
          ",URL=/x,PSWDX=*NULL*,PSWD2=*****,\n",
      "(vozarudu, N) Server URL is (127.0.0.1:" + port + ")\n",
      "(vozarudu, N) Opening a session with (127.0.0.1):(" + port + ")\n",
      "(vozarudu, N) openConnection return 0.\n",
      "(vozarudu, N) Converting url string",
      "We are open and ready to recieve data from the other side\n"
      "With the following request (HTML /x PROXYURL=/cgi-bin\n)",
      "(vozarudu, N)Command Response rc = 0 amount to recieve " +
          std::to_string(reply.size()) + "\n",
      "(vozarudu, N) Sending proxy meta tags.\n"
      "(vozarudu, N) Found content-type tag, removing.\n"
      "(vozarudu, N) Found HTTP tag, removing.\n"
      "(vozarudu, N)recieved " + std::to_string(reply.size()) + " cleaned: " +
          "               \n                       \n\nbody\n\n"
          "(vozarudu, N)<-----------END--------------->\n"
          "(vozarudu, N)fwrite returned; rc=" + std::to_string(reply.size()) + " amt=" +
          std::to_string(reply.size()) + " errno=0\n",
  };
  std::size_t at = 0;
  for (const std::string& expected : lines) {
    const std::size_t found = trace.find(expected, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << expected << "\nin:\n"
                                        << trace;
    if (found != std::string::npos) at = found + expected.size();
  }
}

// The query bound cannot be reached through a real environment (the system caps one variable
// far lower), so the relay is run in a child process of the test.
TEST_F(GetRelay, QueryBeyondTheBoundIsRefused) {
  const std::string out = vztest::captureStdout(
      [] {
        static ProxyOptions opts{};
        optsP = &opts;
        std::snprintf(productIdentity().name, sizeof productIdentity().name, "vozarudu");
        std::snprintf(productIdentity().version, sizeof productIdentity().version, "1.0.0");
        const std::string query = "SERVER=h:1&URL=/" + std::string(kMaxRequestSize, 'a');
        setenv("QUERY_STRING", query.c_str(), 1);
        if (doGetRequest("") != -1) std::printf("unexpected result");
      },
      work_.path());
  EXPECT_EQ(out, shippedErrorPage("The request is too large for the proxy.",
                                  vztest::kEmptyOptionsTable, 400, "vozarudu"));
}

}  // namespace
