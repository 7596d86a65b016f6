/*
 * Renders the administration site's HTML pages from a snapshot of the site model, each page built
 * in one Html and returned as text with its header lines. answerSitePage takes the decoded path
 * segments and picks a table page, the command result page or an object page. It also sets the
 * reply's return code name. siteBegin and siteEnd frame each page, and every link and form points
 * at the proxy URL with the server's public name and a site path, so navigation returns through
 * the proxy. All forms post to the command run path and carry the command in a hidden field.
 */
#include "devserver/site/admin_pages.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <thread>

#include "devserver/site/model.h"

namespace {

// Site paths; each serves as a link target and, through objectPath, as the prefix of an object
// page.
constexpr std::string_view kNodes = "/group/nodes";
constexpr std::string_view kPools = "/group/pools";
constexpr std::string_view kVolumes = "/group/volumes";
constexpr std::string_view kActivity = "/group/activity";
constexpr std::string_view kCommands = "/group/commands";
constexpr std::string_view kCommandRun = "/group/commands/run";
constexpr std::string_view kOccupancy = "/group/occupancy";

// The page of one object: the object section ends at "task", so the proxy joins every "/" of
// the name into one segment.
std::string objectPath(std::string_view table, std::string_view name) {
  // For table "/group/nodes" and name "A/B" this gives "/group/nodes/object/A/B/task/view".
  std::string path(table);
  path.append("/object/").append(name).append("/task/view");
  return path;
}

void link(Html& h, const Route& c, std::string_view path, std::string_view label) {
  // The label is escaped with text(); the href goes in raw, as Route::href returns it.
  h.raw("<a href=\"").raw(c.href(path)).raw("\">").text(label).raw("</a>");
}

std::string number(long value) { return std::to_string(value); }

std::string megabytes(long mb) {
  char text[48];
  // Thresholds step by 1024: 500 gives "500 MB", 1536 gives "1.5 GB", 2097152 gives "2.0 TB".
  if (mb >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f TB", static_cast<double>(mb) / (1024.0 * 1024.0));
  } else if (mb >= 1024) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(mb) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%ld MB", mb);
  }
  return text;
}

// A table's opening and header row.
void tableHead(Html& h, std::initializer_list<std::string_view> columns) {
  h.raw("<table border=1 cellpadding=3 cellspacing=0>\n<tr bgcolor=\"#CCCCCC\">");
  // Column names go through text() like any other value, so the header row is escaped the same way
  // as the data rows.
  for (std::string_view column : columns) h.raw("<th align=left>").text(column).raw("</th>");
  h.raw("</tr>\n");
}

void cell(Html& h, std::string_view text, bool right = false) {
  // An empty value shows as "-" so a blank cell stays visible in the bordered table.
  h.raw(right ? "<td align=right>" : "<td>").text(text.empty() ? "-" : text).raw("</td>");
}

void rowPair(Html& h, std::string_view name, std::string_view value) {
  h.raw("<tr><td bgcolor=\"#EEEEEE\"><b>").text(name).raw("</b></td><td>").text(value);
  h.raw("</td></tr>\n");
}

// The hidden fields every form of the site starts with: the proxy finds SERVER and URL only as
// the first two fields of the body and forwards the rest to the server.
void formHead(Html& h, const Route& c, std::string_view id, std::string_view command) {
  // The action is the proxy URL, and the URL field always names the run path, so every form lands
  // on commandResultPage; the hidden command field tells which form was sent.
  h.raw("<form method=\"post\" id=\"").raw(id).raw("\" action=\"").text(c.request.proxyUrl);
  h.raw("\">\n<input type=\"hidden\" name=\"SERVER\" value=\"").text(c.request.publicName);
  h.raw("\">\n<input type=\"hidden\" name=\"URL\" value=\"").text(kCommandRun);
  h.raw("\">\n<input type=\"hidden\" name=\"command\" value=\"").text(command).raw("\">\n");
}

void inputRow(Html& h, std::string_view label, std::string_view name, std::string_view value,
              std::size_t size) {
  h.raw("<tr><td>").text(label).raw("</td><td><input type=\"text\" name=\"").raw(name);
  // Inputs accept at most 120 characters whatever the visible size.
  h.raw("\" size=").raw(std::to_string(size)).raw(" maxlength=120 value=\"").text(value);
  h.raw("\"></td></tr>\n");
}

template <typename T>
void selectRow(Html& h, std::string_view label, std::string_view name, const std::vector<T>& list) {
  h.raw("<tr><td>").text(label).raw("</td><td><select name=\"").raw(name).raw("\">");
  // Options carry only the item names and no value attribute, so the submitted value is the option
  // text itself.
  for (const T& item : list) h.raw("<option>").text(item.name).raw("</option>");
  h.raw("</select></td></tr>\n");
}

void submitRow(Html& h, std::string_view label) {
  // Also closes the table and the form that formHead and the caller opened, so it must come last
  // in each form.
  h.raw("<tr><td></td><td><input type=\"submit\" value=\"").text(label).raw("\"></td></tr>\n");
  h.raw("</table>\n</form>\n");
}

std::string nodesPage(const Route& c) {
  // Each page works on one snapshot, so its figures stay consistent while it is being built.
  const SiteState s = c.model.snapshot();
  Html h;
  siteBegin(h, c, "Client nodes");
  h.raw("<p>").text(number(static_cast<long>(s.nodes.size()))).raw(" client nodes are registered.");
  h.raw(" Register another on the ");
  link(h, c, kCommands, "commands page");
  h.raw(".</p>\n");
  tableHead(h, {"Node name", "Platform", "Policy domain", "Sessions", "Registered", "Locked?"});
  for (const SiteNode& n : s.nodes) {
    h.raw("<tr><td>");
    link(h, c, objectPath(kNodes, n.name), n.name);
    h.raw("</td>");
    cell(h, n.platform);
    cell(h, n.domain);
    cell(h, number(n.sessions), true);
    cell(h, n.registered);
    cell(h, n.locked ? "Yes" : "No");
    h.raw("</tr>\n");
  }
  h.raw("</table>\n");
  siteEnd(h);
  return h.take();
}

std::string poolsPage(const Route& c) {
  const SiteState s = c.model.snapshot();
  Html h;
  siteBegin(h, c, "Storage pools");
  tableHead(h, {"Pool name", "Device class", "Capacity", "Volumes", "High mig %", "Low mig %",
                "Description"});
  for (const SitePool& p : s.pools) {
    long volumes = 0;
    // The volume count per pool is tallied by scanning every volume and matching its pool name.
    for (const SiteVolume& v : s.volumes) volumes += v.pool == p.name ? 1 : 0;
    h.raw("<tr><td>");
    link(h, c, objectPath(kPools, p.name), p.name);
    h.raw("</td>");
    cell(h, p.device);
    cell(h, megabytes(p.capacityMb), true);
    cell(h, number(volumes), true);
    cell(h, number(p.highMigration), true);
    cell(h, number(p.lowMigration), true);
    cell(h, p.description);
    h.raw("</tr>\n");
  }
  h.raw("</table>\n");
  siteEnd(h);
  return h.take();
}

void volumeRows(Html& h, const Route& c, const SiteState& s, std::string_view onlyPool) {
  tableHead(h, {"Volume name", "Storage pool", "Estimated capacity", "% used", "Access"});
  for (const SiteVolume& v : s.volumes) {
    // An empty onlyPool lists every volume; a pool's object page passes its own name to list only
    // that pool's volumes.
    if (!onlyPool.empty() && v.pool != onlyPool) continue;
    h.raw("<tr><td>");
    link(h, c, objectPath(kVolumes, v.name), v.name);
    h.raw("</td><td>");
    link(h, c, objectPath(kPools, v.pool), v.pool);
    h.raw("</td>");
    cell(h, megabytes(v.capacityMb), true);
    cell(h, number(v.percentUsed), true);
    cell(h, v.access);
    h.raw("</tr>\n");
  }
  h.raw("</table>\n");
}

std::string volumesPage(const Route& c) {
  const SiteState s = c.model.snapshot();
  Html h;
  siteBegin(h, c, "Volumes");
  volumeRows(h, c, s, {});
  siteEnd(h);
  return h.take();
}

template <typename T>
const T* findNamed(const std::vector<T>& list, std::string_view name) {
  for (const T& item : list) {
    // First item with exactly this name, or nullptr when there is none.
    if (item.name == name) return &item;
  }
  return nullptr;
}

// The object page, or an empty text when the table has no such object.
std::string objectPage(const Route& c, std::string_view table, std::string_view name) {
  const SiteState s = c.model.snapshot();
  Html h;
  if (table == "nodes") {
    const SiteNode* n = findNamed(s.nodes, name);
    // An unknown name returns the empty text before siteBegin, which answerSitePage turns into a
    // not-found reply.
    if (n == nullptr) return {};
    siteBegin(h, c, "Client node " + n->name);
    h.raw("<table border=1 cellpadding=3 cellspacing=0>\n");
    rowPair(h, "Node name", n->name);
    rowPair(h, "Platform", n->platform);
    rowPair(h, "Policy domain", n->domain);
    rowPair(h, "Contact", n->contact.empty() ? "-" : n->contact);
    rowPair(h, "Registered", n->registered);
    rowPair(h, "Sessions", number(n->sessions));
    rowPair(h, "Locked?", n->locked ? "Yes" : "No");
    h.raw("</table>\n");
    const bool locked = n->locked;
    // The form offers the opposite of the current state: a locked node gets the unlock command and
    // button.
    formHead(h, c, "lock", locked ? "unlock node" : "lock node");
    // The node name travels as its own hidden field after the command field; the table opened here
    // is closed by submitRow.
    h.raw("<input type=\"hidden\" name=\"node\" value=\"").text(n->name).raw("\">\n<table>\n");
    submitRow(h, locked ? "Unlock node" : "Lock node");
    h.raw("<p>");
    link(h, c, kNodes, "Back to client nodes");
    h.raw("</p>\n");
  } else if (table == "pools") {
    const SitePool* p = findNamed(s.pools, name);
    if (p == nullptr) return {};
    siteBegin(h, c, "Storage pool " + p->name);
    h.raw("<table border=1 cellpadding=3 cellspacing=0>\n");
    rowPair(h, "Pool name", p->name);
    rowPair(h, "Device class", p->device);
    rowPair(h, "Description", p->description);
    rowPair(h, "Estimated capacity", megabytes(p->capacityMb));
    rowPair(h, "High migration threshold", number(p->highMigration) + " %");
    rowPair(h, "Low migration threshold", number(p->lowMigration) + " %");
    h.raw("</table>\n<h3>Volumes in this pool</h3>\n");
    volumeRows(h, c, s, p->name);
    h.raw("<p>");
    link(h, c, kPools, "Back to storage pools");
    h.raw("</p>\n");
  } else {
    const SiteVolume* v = findNamed(s.volumes, name);
    if (v == nullptr) return {};
    siteBegin(h, c, "Volume " + v->name);
    h.raw("<table border=1 cellpadding=3 cellspacing=0>\n");
    rowPair(h, "Volume name", v->name);
    // Written by hand instead of with rowPair because the value is a link, which rowPair would
    // escape as text.
    h.raw("<tr><td bgcolor=\"#EEEEEE\"><b>Storage pool</b></td><td>");
    link(h, c, objectPath(kPools, v->pool), v->pool);
    h.raw("</td></tr>\n");
    rowPair(h, "Estimated capacity", megabytes(v->capacityMb));
    rowPair(h, "Percent used", number(v->percentUsed) + " %");
    rowPair(h, "Access", v->access);
    h.raw("</table>\n<p>");
    link(h, c, kVolumes, "Back to volumes");
    h.raw("</p>\n");
  }
  siteEnd(h);
  return h.take();
}

std::string activityPage(const Route& c) {
  const SiteState s = c.model.snapshot();
  Html h;
  siteBegin(h, c, "Activity log");
  h.raw("<p>Newest first; the server keeps the last ").text(number(kMaxActivityEntries));
  h.raw(" entries.</p>\n");
  tableHead(h, {"Date and time", "Severity", "Message"});
  // Walks the log from its end, so the last stored entry is shown first.
  for (auto e = s.activity.rbegin(); e != s.activity.rend(); ++e) {
    // The severity markup is fixed text and so goes in with raw(); only 'E' and 'W' are picked
    // out, and every other letter shows as Information.
    const char* severity = e->severity == 'E' ? "<font color=\"#CC0000\">Error</font>"
                           : e->severity == 'W' ? "Warning"
                                                : "Information";
    h.raw("<tr><td><tt>").text(e->time).raw("</tt></td><td>").raw(severity).raw("</td>");
    cell(h, e->text);
    h.raw("</tr>\n");
  }
  h.raw("</table>\n");
  siteEnd(h);
  return h.take();
}

std::string commandsPage(const Route& c) {
  const SiteState s = c.model.snapshot();
  Html h;
  siteBegin(h, c, "Server commands");
  h.raw("<h3>Register node</h3>\n");
  formHead(h, c, "register", "register node");
  h.raw("<table>\n");
  inputRow(h, "Node name", "node", "", 32);
  inputRow(h, "Platform", "platform", "Linux x86-64", 32);
  inputRow(h, "Policy domain", "domain", "STANDARD", 32);
  inputRow(h, "Contact", "contact", "", 40);
  submitRow(h, "Register");

  h.raw("<h3>Update storage pool</h3>\n");
  formHead(h, c, "updatepool", "update pool");
  h.raw("<table>\n");
  selectRow(h, "Storage pool", "pool", s.pools);
  inputRow(h, "Description", "description", "", 40);
  inputRow(h, "High migration %", "highmig", "", 4);
  inputRow(h, "Low migration %", "lowmig", "", 4);
  submitRow(h, "Update");

  h.raw("<h3>Define volume</h3>\n");
  formHead(h, c, "definevolume", "define volume");
  h.raw("<table>\n");
  inputRow(h, "Volume name", "volume", "", 40);
  selectRow(h, "Storage pool", "pool", s.pools);
  submitRow(h, "Define");

  h.raw("<p>Names may hold blanks and \"/\" but none of &amp; + % ? # and no quotes.</p>\n");
  siteEnd(h);
  return h.take();
}

std::string commandResultPage(const Route& c) {
  Html h;
  // A GET of the run path runs nothing and points to the commands page instead.
  if (!c.request.post) {
    siteBegin(h, c, "Command result");
    h.raw("<p>No command was posted. Choose one on the ");
    link(h, c, kCommands, "commands page");
    h.raw(".</p>\n");
    siteEnd(h);
    return h.take();
  }
  // The posted body is handed to the model whole; everything shown below comes from the result it
  // returns.
  const SiteCommandResult r = c.model.runCommand(c.request.postData);
  siteBegin(h, c, "Command result");
  h.raw("<p>Command: <tt>").text(r.command).raw("</tt></p>\n");
  h.raw(r.ok ? "<p><font color=\"#006600\"><b>" : "<p><font color=\"#CC0000\"><b>");
  h.text(r.message).raw("</b></font></p>\n<p>");
  // No table link when the result names no table or names the commands page, which the next link
  // already reaches.
  if (!r.table.empty() && r.table != kCommands) {
    link(h, c, r.table, "Show the table");
    h.raw(" | ");
  }
  link(h, c, kCommands, "Another command");
  h.raw(" | ");
  link(h, c, kActivity, "Activity log");
  h.raw("</p>\n");
  siteEnd(h);
  return h.take();
}

// A query that takes a while, as a real server's occupancy scan does.
std::string occupancyPage(const Route& c) {
  // The delay comes before the snapshot, so the figures shown are those at the end of the wait.
  if (c.slowSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(c.slowSeconds));
  const SiteState s = c.model.snapshot();
  Html h;
  siteBegin(h, c, "Occupancy");
  tableHead(h, {"Node name", "Storage pool", "Number of files", "Space occupied"});
  for (const SiteNode& n : s.nodes) {
    // Figures derived from the names, so that they stay the same from one query to the next.
    unsigned long hash = 5381;
    // Seeded with 5381 and multiplied by 33 per byte, wrapping in unsigned long, so the same node
    // name always gives the same hash.
    for (const char ch : n.name) hash = hash * 33 + static_cast<unsigned char>(ch);
    for (const SitePool& p : s.pools) {
      // Each pool mixes in only its name length, so two pools whose names have equal length get
      // the same figures for a node.
      const unsigned long mix = hash ^ (p.name.size() * 2654435761UL);
      // Pairs whose mix is divisible by 3 are left out, so not every node appears in every pool.
      if (mix % 3 == 0) continue;
      h.raw("<tr><td>");
      link(h, c, objectPath(kNodes, n.name), n.name);
      h.raw("</td>");
      cell(h, p.name);
      // Files range from 100 to 90099 and space from 10 to 50009 MB; mix 123456 gives 33556 files
      // and 23466 MB, shown as "22.9 GB".
      cell(h, number(static_cast<long>(mix % 90000 + 100)), true);
      cell(h, megabytes(static_cast<long>(mix % 50000 + 10)), true);
      h.raw("</tr>\n");
    }
  }
  h.raw("</table>\n");
  siteEnd(h);
  return h.take();
}

}  // namespace

void siteBegin(Html& h, const Route& c, std::string_view title) {
  // The Html constructor has already written the header lines and the opening of head, so this
  // starts with the title and closes head.
  h.raw("<title>").text(title).raw(" - vozarudu development server</title></head>\n");
  h.raw("<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000CC\" vlink=\"#551A8B\">\n");
  h.raw("<table width=\"100%\" border=0 cellspacing=0 cellpadding=6><tr bgcolor=\"#336699\">"
        "<td><font face=\"Arial,Helvetica\" color=\"#FFFFFF\" size=\"+1\"><b>Storage "
        "administration</b></font></td><td align=right><font face=\"Arial,Helvetica\" "
        "color=\"#FFFFFF\" size=\"-1\">Server DEVSERVER at ")
      .text(c.request.publicName)
      .raw("</font></td></tr></table>\n");
  struct Item {
    std::string_view path;
    std::string_view label;
  };
  static constexpr Item kMenu[] = {
      {"/", "Status"},           {kNodes, "Client nodes"},    {kPools, "Storage pools"},
      {kVolumes, "Volumes"},     {kActivity, "Activity log"}, {kCommands, "Commands"},
      {kOccupancy, "Query occupancy"},
  };
  h.raw("<p><font face=\"Arial,Helvetica\" size=\"-1\">[ ");
  // Separators go only between items, never before the first.
  for (std::size_t i = 0; i < std::size(kMenu); ++i) {
    if (i > 0) h.raw(" | ");
    link(h, c, kMenu[i].path, kMenu[i].label);
  }
  h.raw(" ]</font></p>\n<h2><font face=\"Arial,Helvetica\">").text(title).raw("</font></h2>\n");
}

void siteStatus(Html& h, const Route& c) {
  const SiteState s = c.model.snapshot();
  // Seconds since the model's start time; 3725 is shown as "1 h 02 min 05 s".
  const long up = static_cast<long>(std::time(nullptr) - s.started);
  char uptime[64];
  std::snprintf(uptime, sizeof uptime, "%ld h %02ld min %02ld s", up / 3600, up / 60 % 60,
                up % 60);
  h.raw("<table border=1 cellpadding=3 cellspacing=0>\n");
  rowPair(h, "Server name", "DEVSERVER");
  rowPair(h, "Server address", c.request.publicName);
  rowPair(h, "Started", timeText(s.started));
  rowPair(h, "Up for", uptime);
  rowPair(h, "Proxy sessions", number(s.sessions));
  rowPair(h, "Commands run", number(s.commands));
  const auto countRow = [&](std::string_view name, std::size_t count, std::string_view path) {
    h.raw("<tr><td bgcolor=\"#EEEEEE\"><b>").text(name).raw("</b></td><td>");
    link(h, c, path, number(static_cast<long>(count)));
    h.raw("</td></tr>\n");
  };
  countRow("Client nodes", s.nodes.size(), kNodes);
  countRow("Storage pools", s.pools.size(), kPools);
  countRow("Volumes", s.volumes.size(), kVolumes);
  // The database and recovery log figures are fixed text, not read from the model.
  rowPair(h, "Database", "37.5 % of 4096 MB used");
  rowPair(h, "Recovery log", "12.0 % of 1024 MB used");
  h.raw("</table>\n");
}

void siteEnd(Html& h) {
  h.raw("<hr>\n<p><font size=\"-1\">vozarudu development server: a stand-in for trying the "
        "proxy.</font></p>\n</body></html>\n");
}

bool answerSitePage(const Route& c, CommandReply* reply) {
  const std::vector<std::string>& s = c.segments;
  // Anything not under group/ followed by one of the six table names is left for the caller, with
  // reply untouched.
  if (s.size() < 2 || s[0] != "group") return false;
  const std::string& table = s[1];
  if (table != "nodes" && table != "pools" && table != "volumes" && table != "activity" &&
      table != "commands" && table != "occupancy") {
    return false;
  }
  // From here on the reply is always claimed; rcName is overwritten only on the not-found path.
  reply->rcName = "RC_OK";
  // Two segments name a table page, chosen by table name.
  if (s.size() == 2) {
    if (table == "nodes") reply->page = nodesPage(c);
    if (table == "pools") reply->page = poolsPage(c);
    if (table == "volumes") reply->page = volumesPage(c);
    if (table == "activity") reply->page = activityPage(c);
    if (table == "commands") reply->page = commandsPage(c);
    if (table == "occupancy") reply->page = occupancyPage(c);
    return true;
  }
  // The run page is the only three-segment path answered; any other falls through to not-found.
  if (table == "commands" && s.size() == 3 && s[2] == "run") {
    reply->page = commandResultPage(c);
    return true;
  }
  // group/<table>/object/<name>/task/view. The name arrives as one segment; should its "/"
  // come unescaped all the same, the segments up to "task" are joined again.
  if ((table == "nodes" || table == "pools" || table == "volumes") && s.size() >= 6 &&
      s[2] == "object" && s[s.size() - 2] == "task" && s.back() == "view") {
    std::string name = s[3];
    // For group/nodes/object/A/B/task/view the loop appends segments from index 4 up to the one
    // before "task", giving the name "A/B".
    for (std::size_t i = 4; i + 2 < s.size(); ++i) name.append("/").append(s[i]);
    reply->page = objectPage(c, table, name);
    if (!reply->page.empty()) return true;
  }
  // Unknown object names and paths of any other shape end here with an empty page.
  reply->rcName = "RC_NOTFOUND";
  reply->page.clear();
  return true;
}
