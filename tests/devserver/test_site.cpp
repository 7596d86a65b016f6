// The stand-in server's site, through the running binary and the proxy's own session layer:
// files under --pages, the commands that change the site's tables and the links that lead to
// their objects, refused commands, connections that share the site, and the slow query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "base/text.h"
#include "request/query.h"
#include "request/url_rewrite.h"
#include "devserver/site/html.h"
#include "session/session.h"
#include "support/tempdir.h"

namespace {

using namespace devtest;

// Builds a pages tree beside a file outside it: a symlink inside that points out, a dot file, and
// a file that carries its own header. Only the plain files inside may be served.
TEST(DevServer, ServesFilesOnlyFromInsideThePagesDirectory) {
  vztest::TempDir dir;
  std::filesystem::create_directories(dir.file("pages/sub"));
  dir.write("pages/hello.html", "<p>hello</p>\n");
  dir.write("pages/sub/index.html", "<p>index</p>\n");
  // The file starts with its own header lines, so its row expects it back exactly as written, with
  // no kHeader added in front.
  dir.write("pages/raw.html", "HTTP/1.0 200 OK\nContent-type: text/html\n\nraw");
  dir.write("pages/.hidden", "hidden");
  dir.write("secret.txt", "secret");
  // The link's name lies inside pages but its target does not; the /link.html row expects rc 1, so
  // checking only the name of the requested path would fail this test.
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("pages/link.html"));

  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1",
                                        "--pages", dir.file("pages")}));
  struct Row {
    const char* path;
    int rc;
    std::string page;
  };
  // Each traversal form (a leading "..", ".." after a subdirectory, "%2E%2E") must give rc 1 and
  // an empty page, the same as a file that does not exist.
  const Row rows[] = {
      {"/hello.html", 0, std::string(kHeader) + "<p>hello</p>\n"},
      {"/sub/", 0, std::string(kHeader) + "<p>index</p>\n"},
      {"/raw.html", 0, "HTTP/1.0 200 OK\nContent-type: text/html\n\nraw"},
      {"/../secret.txt", 1, ""},
      {"/sub/../../secret.txt", 1, ""},
      {"/%2E%2E/secret.txt", 1, ""},
      {"/link.html", 1, ""},
      {"/.hidden", 1, ""},
      {"/missing.html", 1, ""},
  };
  std::vector<std::string> commands;
  // All rows go over one session, so reply i answers rows[i].
  for (const Row& row : rows) commands.push_back(std::string("HTML ") + row.path + " PROXYURL=/p\n");
  Exchange ex = talk(server, "admin", "Secret1", commands);
  ASSERT_EQ(ex.openRc, SM_RC_OK);
  ASSERT_EQ(ex.replies.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(ex.replies[i].rc, rows[i].rc);
    EXPECT_EQ(ex.replies[i].page, rows[i].page);
  }
  // Paths that are not files still reach the built-in pages.
  EXPECT_EQ(fetch(server, "HTML /forms/sample PROXYURL=/p\n").rc, 0);
}

// The request line the proxy sends for a link of a relayed page: the query decoded, the URL
// value's object section rejoined and escaped, and what could split the line encoded, as the
// GET relay does it.
std::string requestForLink(std::string href) {
  // Undoes the HTML escaping of the link: "/p?SERVER=x&amp;URL=/a" becomes "/p?SERVER=x&URL=/a".
  // Each replacement shortens the text, so searching again from the start ends.
  for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;) href.replace(at, 5, "&");
  // Everything after "&URL=" is taken as the value, so URL must be the link's last parameter.
  std::string url = href.substr(href.find("&URL=") + 5);
  // CleanURL rewrites the C string in place and may shorten it.
  CleanURL(url.data());
  // Trims the std::string at the new terminating NUL, so its size matches what CleanURL left.
  url.resize(std::strlen(url.c_str()));
  char name[] = "URL";
  // ConvertUrlBack may point value at new heap memory. It then sets valueOwned, and that memory is
  // released with std::free below.
  QueryPair pair{name, 0, url.data(), nullptr};
  ConvertUrlBack(&pair);
  std::string line = "HTML " + encodeRequestPath(pair.value) + " PROXYURL=/p\n";
  if (pair.valueOwned) std::free(pair.value);
  return line;
}

// Collects every href value in page order: each starts just after the 6 characters of href=" and
// runs to the next double quote.
std::vector<std::string> hrefsOf(const std::string& page) {
  std::vector<std::string> hrefs;
  for (std::size_t at = 0; (at = page.find("href=\"", at)) != std::string::npos;) {
    at += 6;
    hrefs.push_back(page.substr(at, page.find('"', at) - at));
  }
  return hrefs;
}

// Wraps form-encoded fields in the quoted-path request line that POSTs to the command runner.
std::string postLine(const std::string& fields) {
  return "HTML \"/group/commands/run\" POST=\"" + fields + "\" PROXYURL=/p\n";
}

// Four commands change the site. A later GET of each table must show the changes, and every link
// in the node and volume tables must lead to a page.
TEST(DevServerSite, CommandsChangeTheTablesAndEveryLinkLeadsToItsPage) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(
      {"--listen", "127.0.0.1:0", "--account", "admin:Secret1", "--slow-seconds", "0"}));
  // Fields as a browser encodes them: blanks as "+", "/" as %2F.
  Exchange ex = talk(
      server, "admin", "Secret1",
      {postLine("command=register+node&node=lab+pc%2F9&platform=Linux&domain=&contact="),
       postLine("command=register+node&node=LAB+PC%2F9&platform=&domain=&contact="),
       postLine("command=define+volume&volume=%2Fsrv%2Fstg%2Fvol+003.dsm&pool=DISK%2FFAST"),
       postLine("command=update+pool&pool=TAPE+POOL&description=Vault+copies&highmig=95&lowmig=5"),
       "HTML /group/nodes PROXYURL=/p\n", "HTML /group/volumes PROXYURL=/p\n",
       "HTML /group/pools PROXYURL=/p\n", "HTML /group/activity PROXYURL=/p\n"});
  ASSERT_EQ(ex.replies.size(), 8u);
  for (const Reply& r : ex.replies) EXPECT_EQ(r.rc, 0);
  // The name "lab pc/9" is stored upper-cased as "LAB PC/9", so the second registration, spelled
  // "LAB+PC%2F9", is refused as a duplicate.
  EXPECT_NE(ex.replies[0].page.find("Client node LAB PC/9 registered"), std::string::npos);
  EXPECT_NE(ex.replies[1].page.find("Command failed: client node LAB PC/9 is already registered"),
            std::string::npos);
  EXPECT_NE(ex.replies[2].page.find("Volume /srv/stg/vol 003.dsm defined in storage pool DISK/FAST"),
            std::string::npos);
  const std::string& nodes = ex.replies[4].page;
  const std::string& volumes = ex.replies[5].page;
  // In the link the blank is escaped to %20 while the slash stays, within the object section of
  // the URL value.
  EXPECT_NE(nodes.find("URL=/group/nodes/object/LAB%20PC/9/task/view\">LAB PC/9</a>"),
            std::string::npos)
      << nodes;
  EXPECT_NE(volumes.find(">/srv/stg/vol 003.dsm</a>"), std::string::npos);
  EXPECT_NE(ex.replies[6].page.find("<td>Vault copies</td>"), std::string::npos);
  const std::string& activity = ex.replies[7].page;
  // Newest entries come first: the pool update, sent fourth, must appear before the registration
  // sent first. If the update entry is missing, find gives npos and the check fails.
  EXPECT_LT(activity.find("Command update pool TAPE POOL"),
            activity.find("Command register node LAB PC/9: Client node LAB PC/9 registered"));

  // Every link of the two tables, followed as the proxy relays it, leads to a page; the links
  // of the objects name them.
  std::vector<std::string> commands;
  for (const std::string* page : {&nodes, &volumes}) {
    for (const std::string& href : hrefsOf(*page)) commands.push_back(requestForLink(href));
  }
  // The tables also hold objects that exist from the start (WEB/PROD-02, DISK/FAST), so the two
  // tables give more than 20 links.
  ASSERT_GT(commands.size(), 20u);
  const Exchange walk = talk(server, "admin", "Secret1", commands);
  ASSERT_EQ(walk.replies.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_EQ(walk.replies[i].rc, 0);
    EXPECT_NE(walk.replies[i].page.find("vozarudu development server</title>"), std::string::npos);
  }
  // Matches a page whose title begins with the object's name followed by " - ".
  const auto fetched = [&](const std::string& title) {
    for (const Reply& r : walk.replies) {
      if (r.page.find("<title>" + title + " - ") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(fetched("Client node LAB PC/9"));
  EXPECT_TRUE(fetched("Client node WEB/PROD-02"));
  EXPECT_TRUE(fetched("Volume /srv/stg/vol 003.dsm"));
  EXPECT_TRUE(fetched("Storage pool DISK/FAST"));
  // An object that is not in the table gives rc 1, as a missing page does.
  EXPECT_EQ(fetch(server, "HTML /group/nodes/object/NO%2FSUCH/task/view PROXYURL=/p\n").rc, 1);
}

// The three tables are fetched before and after the refused commands over one session, and each
// later page must equal the earlier one byte for byte.
TEST(DevServerSite, RefusedCommandsChangeNothing) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1"}));
  const std::vector<std::string> tables = {"HTML /group/nodes PROXYURL=/p\n",
                                           "HTML /group/pools PROXYURL=/p\n",
                                           "HTML /group/volumes PROXYURL=/p\n"};
  struct Row {
    std::string fields;
    std::string message;
  };
  // Limits exercised: 65 characters is one over the 64 allowed for a name, 121 characters of
  // contact and a %01 control byte both fail as not printable text, and a low migration of 60
  // exceeds the high of 50.
  const Row rows[] = {
      {"command=register+node&node=", "no name was given"},
      {"command=register+node&node=a%26b", "holds the character &"},
      {"command=register+node&node=a%2Bb", "holds the character +"},
      {"command=register+node&node=" + std::string(65, 'n'), "longer than 64 characters"},
      {"command=register+node&node=x&contact=" + std::string(121, 'c'), "printable text"},
      {"command=register+node&node=x&platform=%01", "printable text"},
      // A part that begins with "task" would end the proxy's object section.
      {"command=define+volume&volume=d%2Ftask1&pool=BACKUPPOOL", "begins with \"task\""},
      {"command=define+volume&volume=v9&pool=NOPE", "there is no storage pool NOPE"},
      {"command=update+pool&pool=BACKUPPOOL&highmig=50&lowmig=60", "must not exceed"},
      {"command=update+pool&pool=BACKUPPOOL&highmig=101", "percentages from 0 to 100"},
      {"command=lock+node&node=NOPE", "there is no client node NOPE"},
      {"command=format+disk", "\"format disk\" is not known"},
      {"node=x", "no command was chosen"},
  };
  std::vector<std::string> commands = tables;
  for (const Row& row : rows) commands.push_back(postLine(row.fields));
  commands.insert(commands.end(), tables.begin(), tables.end());
  const Exchange ex = talk(server, "admin", "Secret1", commands);
  ASSERT_EQ(ex.replies.size(), commands.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].fields.substr(0, 80));
    const std::string& page = ex.replies[tables.size() + i].page;
    EXPECT_NE(page.find("Command failed: "), std::string::npos) << page;
    // The page HTML-escapes its messages, so the expected text is escaped too, for example the
    // quotes around "task" become &quot;.
    EXPECT_NE(page.find(escapeHtml(rows[i].message)), std::string::npos) << page;
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // With 3 tables, 13 rows and 3 tables again, there are 19 replies. Reply i is compared with
    // reply 16 + i.
    EXPECT_EQ(ex.replies[i].page, ex.replies[commands.size() - tables.size() + i].page);
  }
}

// Connections served at once share the site: registrations from all of them land, none lost.
TEST(DevServerSite, ConcurrentCommandsAllLand) {
  // Six threads each register five nodes over their own session. The counter is atomic because the
  // threads bump it at the same time.
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start({"--listen", "127.0.0.1:0", "--account", "admin:Secret1"}));
  constexpr int kClients = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> clients;
  std::atomic<int> registered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::string> commands;
      for (int i = 0; i < kEach; ++i) {
        // "c0%2Fn1" decodes to c0/n1, which the node table lists upper-cased as C0/N1.
        commands.push_back(postLine("command=register+node&node=c" + std::to_string(c) + "%2Fn" +
                                    std::to_string(i)));
      }
      for (const Reply& r : talk(server, "admin", "Secret1", commands).replies) {
        if (r.page.find(" registered in domain ") != std::string::npos) ++registered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(registered, kClients * kEach);
  const std::string nodes = fetch(server, "HTML /group/nodes PROXYURL=/p\n").page;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "C" + std::to_string(c) + "/N" + std::to_string(i);
      EXPECT_NE(nodes.find(">" + name + "</a>"), std::string::npos) << name;
    }
  }
  // The 30 new nodes plus the 4 the site starts with give 34.
  EXPECT_NE(nodes.find("<p>34 client nodes are registered."), std::string::npos);
}

// With --slow-seconds 1, the occupancy page takes at least one second, timed around the fetch.
TEST(DevServerSite, OccupancyQueryTakesItsTime) {
  DevServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(
      {"--listen", "127.0.0.1:0", "--account", "admin:Secret1", "--slow-seconds", "1"}));
  const auto start = std::chrono::steady_clock::now();
  const Reply r = fetch(server, "HTML /group/occupancy PROXYURL=/p\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.page.find("<title>Occupancy - "), std::string::npos);
}

}  // namespace
