// The POST relay, run as the web server runs the program: the body as the browser sends it,
// the command the server receives, and every way the body or the session can be unusable.
#include <gtest/gtest.h>

#include <string>

#include "app/requests.h"
#include "relay/transfer.h"
#include "support/relay_support.h"

namespace {

const std::string kNoPort =
    "An internal error occured in zvtproxy!<br>\nthe server address has no port: ask for "
    "host:port (SERVER=myhost:1580), or set the default server and port in the setup form\n";

// Builds the expected refusal page: the reason text with the empty options table, because SetUp
// stores no default server or port, and HTTP status 400.
std::string badRequestPage(const std::string& reasonText) {
  return vztest::shippedErrorPage(reasonText, vztest::kEmptyOptionsTable, 400);
}

using vztest::kRelayHeader;
using vztest::shippedErrorPage;

// The relay's -1 reaches the test as exit status 255, since a process status keeps only the low 8
// bits.
constexpr int kFailed = 255;  // the relays' -1 as a process status

class PostRelay : public vztest::RelayTest {
 protected:
  // With no default server and port stored, a SERVER value lacking a port cannot be completed from
  // a default, and every relayed command line ends in PROXYURL=/cgi-bin.
  void SetUp() override {
    RelayTest::SetUp();
    setOptions("", "", "/cgi-bin");
  }
};

// The browser-encoded comment is decoded once and shown HTML-escaped on the page. The forwarded
// form data keeps its percent-encoding, with only its "&" escaped as &amp; on the page.
TEST_F(PostRelay, FormReachesTheStandInServerAsTheBrowserEncodedIt) {
  vztest::DevServer server;
  ASSERT_TRUE(server.running());
  const std::string body = "SERVER=127.0.0.1%3A" + server.portText() +
                           "&URL=%2Fforms%2Fresult&pool=disk%2Fpool1&comment=a+%26+b+%3Cc%3E"
                           "&device=tape\r\n";
  const vztest::CgiRun run = post(body);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.compare(0, kRelayHeader.size(), kRelayHeader), 0) << run.out;
  EXPECT_NE(run.out.find("<tr><td>comment</td><td>a &amp; b &lt;c&gt;</td></tr>"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("<tr><td>path</td><td><code>/forms/result</code></td></tr>"),
            std::string::npos);
  EXPECT_NE(run.out.find("<code>pool=disk%2Fpool1&amp;comment=a+%26+b+%3Cc%3E&amp;device=tape"
                         "</code>"),
            std::string::npos);
}

TEST_F(PostRelay, SendsTheCommandLine) {
  struct Row {
    std::string name, body, line;
  };
  // Each body holds one {port} placeholder, filled in with the peer's port. Each line is the exact
  // command the scripted peer must receive, so any difference in quoting, decoding or trailing
  // line ends makes finish() report an error.
  const Row rows[] = {
      {"form fields forwarded unchanged, URL decoded, line ends dropped",
       "SERVER=127.0.0.1:{port}&URL=%2Fx+y&A=1&B=%26+2\r\n",
       "HTML \"/x y\" POST=\"A=1&B=%26+2\" PROXYURL=/cgi-bin\n"},
      {"URL before SERVER", "url=/x&server=127.0.0.1:{port}&A=1",
       "HTML \"/x\" POST=\"A=1\" PROXYURL=/cgi-bin\n"},
      {"empty form data", "SERVER=127.0.0.1:{port}&URL=/x&",
       "HTML \"/x\" POST=\"\" PROXYURL=/cgi-bin\n"},
      // A server's form that names its server is relayed, a field called SETUP or not; only
      // the proxy's own setup form has no SERVER pair.
      {"a field named SETUP", "SERVER=127.0.0.1:{port}&URL=/x&SETUP=1&PSWD=p",
       "HTML \"/x\" POST=\"SETUP=1&PSWD=p\" PROXYURL=/cgi-bin\n"},
      // Far beyond 5,000 bytes, and more than a pipe holds: read in pieces, line sized to fit.
      {"large form", "SERVER=127.0.0.1:{port}&URL=/x&F=" + std::string(300000, 'f'),
       "HTML \"/x\" POST=\"F=" + std::string(300000, 'f') + "\" PROXYURL=/cgi-bin\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vztest::ScriptedPeer peer(vztest::relayScript(row.line, "", "<p>ok</p>"));
    std::string body = row.body;
    // The 6 is the length of "{port}".
    body.replace(body.find("{port}"), 6, peer.portText());
    const vztest::CgiRun run = post(body);
    EXPECT_EQ(peer.finish().error, "");
    EXPECT_EQ(run.out, kRelayHeader + "<p>ok</p>");
    EXPECT_EQ(run.status, 0);
  }
}

TEST_F(PostRelay, BodyShorterThanContentLengthEndsWhereTheInputEnds) {
  vztest::ScriptedPeer peer(
      vztest::relayScript("HTML \"/x\" POST=\"A=1\" PROXYURL=/cgi-bin\n", "", "<p>ok</p>"));
  const std::string body = "SERVER=127.0.0.1:" + peer.portText() + "&URL=/x&A=1";
  // CONTENT_LENGTH claims 100 bytes more than are sent. Standard input ends early, and the relay
  // forwards what it read instead of refusing the request.
  const vztest::CgiRun run = post(body, std::to_string(body.size() + 100));
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.out, kRelayHeader + "<p>ok</p>");
}

TEST_F(PostRelay, UnusableContentLengthIsRefusedBeforeAnythingIsRead) {
  const std::string body = "SERVER=h:1&URL=/x&A=1";
  // Covers an absent header, empty and non-numeric text, trailing junk or space, negative values,
  // zero, signed zero, a value over the bound and one too large for any integer. Every one of them
  // gets the same 400 page and status 255.
  const std::optional<std::string> lengths[] = {
      std::nullopt, "", "abc", "12abc", "-5", "0", "+0", "1048577", "99999999999999999999",
      "12 ",
  };
  for (const auto& length : lengths) {
    SCOPED_TRACE(length.value_or("(absent)"));
    const vztest::CgiRun run = post(body, length);
    EXPECT_EQ(run.out, badRequestPage("Invalid Size for a post request"));
    EXPECT_EQ(run.status, kFailed);
  }
  // The bound itself is allowed: a body of exactly that many bytes is read whole.
  const std::string big = "SERVER=h&URL=/x&" + std::string(kMaxRequestSize - 16, 'a');
  ASSERT_EQ(big.size(), kMaxRequestSize);
  EXPECT_EQ(post(big).out, badRequestPage(kNoPort));
}

TEST_F(PostRelay, BodiesThatCarryNoRequest) {
  struct Row {
    std::string name, body;
    std::optional<std::string> length;
    std::string out;
    int status;
  };
  // Bodies judged blank end with status 0, while a missing server or port ends with kFailed. The
  // zero-byte row keeps its leading NUL because the string is built with an explicit length of 12.
  const Row rows[] = {
      {"nothing on standard input", "", "10",
       badRequestPage("Blank POST, should contain some information"), 0},
      {"starts with a zero byte", std::string("\0A=1&B=2&C=3", 12), std::nullopt,
       badRequestPage("Blank POST, should contain some information"), 0},
      {"one \"&\" only", "SERVER=h:1580&URL=/x", std::nullopt,
       badRequestPage("A blank post was submitted to the web proxy."), 0},
      {"line ends only", "\r\n", std::nullopt,
       badRequestPage("A blank post was submitted to the web proxy."), 0},
      {"no SERVER pair", "URL=/x&A=1&B=2", std::nullopt,
       badRequestPage("Internal Error: Post data did not contain any server name"), kFailed},
      {"SERVER without a port", "SERVER=h&URL=/x&A=1", std::nullopt,
       badRequestPage(kNoPort), kFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows without a length leave the CONTENT_LENGTH choice to post's default.
    const vztest::CgiRun run =
        row.length ? post(row.body, row.length) : post(row.body);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.status, row.status);
  }
}

// The field is URLX, so no URL is present. The peer script expects a full open and authentication,
// then a goodbye and end of input, so the missing URL is found only after the session is ready,
// and the session is still closed in order.
TEST_F(PostRelay, MissingUrlIsReportedAfterTheSessionIsOpen) {
  vztest::step::AuthServer auth;
  auth.password = vztest::kAdminPassword;
  vztest::ScriptedPeer peer(vztest::step::openToReady(auth) +
                            std::vector<vztest::Step>{vztest::step::bye(),
                                                      vztest::step::expectEof()});
  const vztest::CgiRun run = post("SERVER=127.0.0.1:" + peer.portText() + "&URLX=/x&A=1");
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.out, badRequestPage("No URL was not specified for POST"));
  EXPECT_EQ(run.status, kFailed);
}

// The peer announces a page one byte over kMaxPageSize. The output is the 502 allocation page
// followed by the generic internal-error page with status 0, and the process exits with 255.
TEST_F(PostRelay, FailedTransferAddsTheRelaysPage) {
  vztest::ScriptedPeer peer(vztest::relayScript("HTML \"/x\" POST=\"A=1\" PROXYURL=/cgi-bin\n",
                                                "RC_OK " + std::to_string(kMaxPageSize + 1), ""));
  const vztest::CgiRun run = post("SERVER=127.0.0.1:" + peer.portText() + "&URL=/x&A=1");
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.out,
            shippedErrorPage("Unable to allocate a memory!", vztest::kEmptyOptionsTable, 502) +
                shippedErrorPage("An internal error occured in zvtproxy!",
                                 vztest::kEmptyOptionsTable, 0));
  EXPECT_EQ(run.status, kFailed);
}

// The command-line test mode: the body still comes from CONTENT_LENGTH and standard input, and
// the request text names the page.
TEST_F(PostRelay, CommandLineRequestNamesThePage) {
  // The expected command names /other, taken from -request, not the /x carried in the body's URL
  // field.
  vztest::ScriptedPeer peer(
      vztest::relayScript("HTML \"/other\" POST=\"A=1\" PROXYURL=/cgi-bin\n", "", "<p>ok</p>"));
  vztest::CgiRequest req = vztest::proxyRequest(work_.path());
  req.args = {"-post", "-request=/other"};
  req.stdinData = "SERVER=127.0.0.1:" + peer.portText() + "&URL=/x&A=1";
  req.env["CONTENT_LENGTH"] = std::to_string(req.stdinData.size());
  const vztest::CgiRun run = vztest::runCgi(req);
  EXPECT_EQ(peer.finish().error, "");
  EXPECT_EQ(run.status, 0);
  // Trace lines go to standard output in this mode, between the header and the page.
  const std::size_t header = run.out.find(kRelayHeader);
  EXPECT_NE(run.out.find("In doPostRequest\n"), std::string::npos) << run.out;
  ASSERT_NE(header, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("cleaned: <p>ok</p>\n", header), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("END--------------->\n<p>ok</p>", header), std::string::npos) << run.out;

  // Without CONTENT_LENGTH there is no body to relay.
  req.env.erase("CONTENT_LENGTH");
  const vztest::CgiRun none = vztest::runCgi(req);
  EXPECT_NE(none.out.find(badRequestPage("Invalid Size for a post request")), std::string::npos)
      << none.out;
}

}  // namespace
