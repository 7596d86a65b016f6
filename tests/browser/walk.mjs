// Walks what an administrator does with vozarudu, in headless Chromium, through a real web
// server: the jump page, the stand-in's status page, test object and form pages, the site's
// tables, objects whose names hold "/" and blanks, every link of the nodes table, a command
// that changes a table, the activity log, the setup form (posted, its password never in an
// address), broken credentials and the error page's way back; then the same site through a
// stand-in that listens on ::1. A relayed page, the setup form and an error page are checked for
// the header lines that keep every page out of frames, caches and other sites' referrers. Last,
// through a second web server configuration with VOZARUDU_USER_CREDENTIALS=prefer, two web users
// against a stand-in of their own: each stores their own ID and the server sees each as it, the
// read-only administrator's command and the other web user's change of the default server are
// refused.
//
// Environment: VZ_BASE (the program's URL, e.g. http://127.0.0.1:8080/cgi-bin/derezadud),
// VZ_HTTP_USER / VZ_HTTP_PASSWORD (Basic authentication), VZ_SERVER (the stand-in server as
// host:port), VZ_PROXY_ID / VZ_PROXY_PASSWORD (credentials the stand-in accepts),
// VZ_RESTORE_CMD (a shell command that stores the good credentials again), VZ_SHOTS (optional
// directory for screenshots). For the IPv6 walk: VZ_V6_PORT, the port of a second stand-in on
// [::1] that browser-walk.sh started, or VZ_V6_SKIP, why there is none (this host has no ::1);
// when the proxy cannot reach [::1] it is skipped only with VZ_REQUIRE_IPV6=0 (a proxy built
// without IPv6 servers).
// For the web users: VZ_USERS_BASE (the program's URL where VOZARUDU_USER_CREDENTIALS=prefer and
// VOZARUDU_ADMIN_USERS=alice), VZ_USERS_HTTP_PASSWORD (the password of the web users alice and
// bob), VZ_USERS_SERVER_PORT (a stand-in on 127.0.0.1 that knows the administrators ALICE and
// BOB, the latter read-only).
import { chromium } from 'playwright-core';
import { execSync } from 'node:child_process';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const base = env('VZ_BASE');
const server = env('VZ_SERVER');
const [serverHost, serverPort] = server.split(':');

let step = 0;
const check = (cond, what) => {
  if (!cond) throw new Error(`step ${step}: ${what}`);
};
// Every response of the program carries these, whatever the web server in front of it.
const safetyHeaders = {
  'x-frame-options': 'DENY',
  'content-security-policy': "frame-ancestors 'none'",
  'cache-control': 'no-store',
  'referrer-policy': 'same-origin',
};
const checkSafetyHeaders = (response, what) => {
  const headers = response.headers();
  for (const [name, value] of Object.entries(safetyHeaders)) {
    check(headers[name] === value, `${what}: ${name} is ${JSON.stringify(headers[name])}`);
  }
};

const browser = await chromium.launch({
  executablePath: process.env.VZ_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({
  httpCredentials: { username: env('VZ_HTTP_USER'), password: env('VZ_HTTP_PASSWORD') },
});
const page = await context.newPage();
const shot = async (name) => {
  if (process.env.VZ_SHOTS) await page.screenshot({ path: `${process.env.VZ_SHOTS}/${name}.png`, fullPage: true });
};
let passed = 0;
let skipped = 0;
const say = (text) => { passed += 1; console.log(`ok ${step} - ${text}`); };
const skip = (text) => { skipped += 1; console.log(`ok ${step} # skip ${text}`); };

// The second stand-in on [::1] (browser-walk.sh starts it): { port } or { skip: reason }.
const v6StandIn = () => (process.env.VZ_V6_PORT
  ? { port: process.env.VZ_V6_PORT }
  : { skip: process.env.VZ_V6_SKIP || 'no stand-in on ::1 (VZ_V6_PORT is not set)' });

// A browser context logged in to the web server as `user`, and its page.
const pageAs = async (user, password) => {
  const c = await browser.newContext({ httpCredentials: { username: user, password } });
  return c.newPage();
};
// The administrator the newest proxy session on the stand-in's activity page started for.
const newestSessionAdmin = async (p) => {
  const messages = await p.$$eval('tr', (trs) => trs.map((tr) => tr.cells[tr.cells.length - 1]?.textContent || ''));
  const m = messages.map((t) => /^Proxy session \d+ started for administrator (.*)$/.exec(t)).find((x) => x);
  return m ? m[1] : null;
};

try {
  // 1. Nothing configured: the program shows its jump page.
  step = 1;
  let response = await page.goto(base);
  check(response.ok(), `jump page status ${response.status()}`);
  check(/Choose a server/.test(await page.content()), 'no jump page');
  await shot('1-jump');
  say('nothing configured: the jump page');

  // 2. Choose the stand-in server: its status page arrives through the proxy.
  step = 2;
  await page.fill('input[name=SERVER]', server);
  await page.fill('input[name=URL]', '/');
  [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(/^VOZARUDU\//.test(response.headers()['proxy'] || ''), `Proxy header: ${response.headers()['proxy']}`);
  checkSafetyHeaders(response, 'relayed page');
  check(/^Server status - .*development server/.test(await page.title()), `title ${await page.title()}`);
  const body = await page.content();
  check(!/QARN_HTTP/.test(body), "the server's own header lines were not blanked");
  await shot('2-status');
  say(`relayed status page, Proxy: ${response.headers()['proxy']}`);

  // 3. A test link to an object whose name holds "/" (sent to the server as %2F).
  step = 3;
  [response] = await Promise.all([page.waitForNavigation(), page.click('a:has-text("disk/pool1")')]);
  check(response.ok(), `object page status ${response.status()}`);
  const objectName = await page.textContent('p > b');
  check(objectName === 'disk/pool1', `object name ${objectName}`);
  check((await page.content()).includes('disk%2Fpool1'), 'the server did not receive %2F');
  await shot('3-object');
  say('test object page: the name with "/" arrived as one segment');

  // 4. The stand-in's sample form, posted back through the proxy.
  step = 4;
  await Promise.all([page.waitForNavigation(), page.click('a:has-text("Start page")')]);
  await Promise.all([page.waitForNavigation(), page.click('a:has-text("A form that posts")')]);
  await page.fill('input[name=pool]', 'tape/pool 7');
  [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(response.request().method() === 'POST', 'the form was not posted');
  const posted = await page.content();
  check(/Posted fields/.test(posted), 'no result page');
  check(posted.includes('tape/pool 7'), 'the posted value is not shown');
  await shot('4-posted');
  say('form posted through the proxy and its fields received');

  // 5. The site: the nodes table and a node whose name holds a blank and "/".
  step = 5;
  await Promise.all([page.waitForNavigation(), page.click('a:has-text("Start page")')]);
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("Client nodes")')]);
  check(/^Client nodes - /.test(await page.title()), `title ${await page.title()}`);
  const nodeNames = await page.$$eval('table[border="1"] td:first-child a', (as) => as.map((a) => a.textContent));
  check(nodeNames.includes('LAB PC/7') && nodeNames.includes('WEB/PROD-02'), `nodes ${nodeNames}`);
  await shot('5-nodes');
  const nodesUrl = page.url();
  [response] = await Promise.all([page.waitForNavigation(), page.click('a:text-is("LAB PC/7")')]);
  check(response.ok() && /^Client node LAB PC\/7 - /.test(await page.title()), `object title ${await page.title()}`);
  const rows = await page.$$eval('tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const nameRow = rows.find((r) => r[0] === 'Node name');
  check(nameRow && nameRow[1] === 'LAB PC/7', `node name row ${nameRow}`);
  await shot('5-node');
  say(`nodes table (${nodeNames.length} nodes) and the node "LAB PC/7"`);

  // 6. Every link on the nodes page leads to a page of the site, not to the error page. The
  // occupancy query among them is the one slow page of the walk.
  step = 6;
  await page.goto(nodesUrl);
  const links = await page.$$eval('a', (as) => as.map((a) => a.href));
  check(links.length >= 10, `only ${links.length} links`);
  for (const link of links) {
    response = await page.goto(link);
    const title = await page.title();
    check(response.ok() && / - vozarudu development server$/.test(title) && !/Error!/.test(await page.content()),
          `${link} gave ${response.status()} "${title}"`);
  }
  say(`all ${links.length} links of the nodes page lead to a page`);

  // 7. The command form registers a node; the table shows it and links to it.
  step = 7;
  await page.goto(nodesUrl);
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("Commands")')]);
  await page.fill('#register input[name=node]', 'walk pc/42');
  await page.fill('#register input[name=contact]', 'Browser walk & friends');
  [response] = await Promise.all([page.waitForNavigation(), page.click('#register input[type=submit]')]);
  check(response.request().method() === 'POST', 'the command was not posted');
  check((await page.content()).includes('Client node WALK PC/42 registered'), 'no success message');
  await shot('7-registered');
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("Show the table")')]);
  [response] = await Promise.all([page.waitForNavigation(), page.click('a:text-is("WALK PC/42")')]);
  check(/^Client node WALK PC\/42 - /.test(await page.title()), `title ${await page.title()}`);
  check((await page.content()).includes('Browser walk &amp; friends'), 'the contact is not shown');
  say('a posted command changed the nodes table');

  // 8. The activity log records the command.
  step = 8;
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("Activity log")')]);
  check((await page.content()).includes('Command register node WALK PC/42'), 'the command is not logged');
  await shot('8-activity');
  say('activity log shows the command');

  // 9. The setup form stores a default server and credentials and lands on its start page.
  // It posts: the password travels in the body, never in an address.
  step = 9;
  response = await page.goto(`${base}?CONFIG=1`);
  checkSafetyHeaders(response, 'setup form');
  check((await page.inputValue('input[name=PSWD]')) === '', 'the stored password is shown');
  check((await page.getAttribute('input[name=PSWD]', 'autocomplete')) === 'new-password',
        'the password field may be filled in by the browser');
  check((await page.$eval('form', (f) => f.method)) === 'post', 'the setup form does not post');
  await page.fill('input[name=ID]', env('VZ_PROXY_ID'));
  await page.fill('input[name=PSWD]', env('VZ_PROXY_PASSWORD'));
  await page.fill('input[name=CGIURL]', '/cgi-bin');
  await page.fill('input[name=DADDRESS]', serverHost);
  await page.fill('input[name=DPORT]', serverPort);
  [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(/development server/.test(await page.title()), `after setup: ${await page.title()}`);
  // The setup answered with a redirect: the password left the address bar and the history.
  check(page.url().endsWith('?SAVED=1') && !page.url().includes('PSWD'), `after setup at ${page.url()}`);
  const redirected = response.request().redirectedFrom();
  check(redirected !== null && (await redirected.response()).status() === 303, 'the setup was not a 303');
  check(redirected.method() === 'POST' && !redirected.url().includes('PSWD') &&
        (redirected.postData() || '').includes('PSWD='), `the setup went as ${redirected.method()} ${redirected.url()}`);
  check((await page.content()).includes('Settings saved'), 'no "Settings saved" notice');
  await shot('9-setup-done');
  await page.goto(base);
  check(/development server/.test(await page.title()), 'the default server is not used');
  say('setup stored; the program now goes to the default server');

  // 10. Broken credentials: the error page, then its button back to the default server.
  step = 10;
  await page.goto(`${base}?CONFIG=1`);
  await page.fill('input[name=PSWD]', 'not-the-password');
  [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(/Error!/.test(await page.content()), 'no error page for a wrong password');
  check(response.status() === 502, `a wrong password answered ${response.status()}`);
  checkSafetyHeaders(response, 'error page');
  check(!page.url().includes('PSWD'), `the password is in the address ${page.url()}`);
  check((await page.content()).includes('did not accept the proxy\'s administrator ID or password'),
        'the page does not say the password was refused');
  await shot('10-error');
  // The error page is no dead end: it offers the setup form and the jump page too.
  check(await page.isVisible('text=Choose another server'), 'no link to the jump page');
  [response] = await Promise.all([page.waitForNavigation(), page.click('text=Change the proxy setup')]);
  check(await page.isVisible('input[name=PSWD]'), 'the setup link does not open the form');
  await page.goBack();
  response = await page.goto(`${base}?SERVER=${serverHost}&URL=/`);
  check(response.status() === 400 && /has no port/.test(await page.content()),
        `a server without a port answered ${response.status()}`);
  await page.goBack();
  execSync(env('VZ_RESTORE_CMD'), { stdio: 'inherit' });
  [response] = await Promise.all([page.waitForNavigation(),
                                  page.click('input[value="Return to Default Server"]')]);
  check(/development server/.test(await page.title()), `after the button: ${await page.title()}`);
  await shot('10-back');
  say('error pages carry their status and links; the button returns to the default server');

  // 11. The site through a stand-in that listens on ::1: its links carry SERVER=[::1]:port.
  step = 11;
  const v6 = v6StandIn();
  if (v6.skip) {
    skip(`IPv6 walk: ${v6.skip}`);
  } else {
    const v6Server = `[::1]:${v6.port}`;
    response = await page.goto(`${base}?SERVER=${encodeURIComponent(v6Server)}&URL=/`);
    const reached = /^Server status - /.test(await page.title());
    if (!reached && process.env.VZ_REQUIRE_IPV6 === '0') {
      skip(`IPv6 walk: the proxy cannot reach ${v6Server} (VZ_REQUIRE_IPV6=0)`);
    } else {
      check(reached, `the proxy did not relay ${v6Server}: ${await page.title()}`);
      check((await page.content()).includes(`Server DEVSERVER at ${v6Server}`), 'the banner does not name [::1]');
      await shot('11-v6-status');
      [response] = await Promise.all([page.waitForNavigation(), page.click('a:text-is("Client nodes")')]);
      check(decodeURIComponent(page.url()).includes(`SERVER=${v6Server}&`), `link ${page.url()}`);
      check(/^Client nodes - /.test(await page.title()), `title ${await page.title()}`);
      [response] = await Promise.all([page.waitForNavigation(), page.click('a:text-is("WEB/PROD-02")')]);
      check(/^Client node WEB\/PROD-02 - /.test(await page.title()), `title ${await page.title()}`);
      await Promise.all([page.waitForNavigation(), page.click('a:text-is("Commands")')]);
      await page.fill('#register input[name=node]', 'v6 host/1');
      [response] = await Promise.all([page.waitForNavigation(), page.click('#register input[type=submit]')]);
      check((await page.content()).includes('Client node V6 HOST/1 registered'), 'the command over IPv6 failed');
      await shot('11-v6-registered');
      say(`the site through ${v6Server}: links, an object and a command`);
    }
  }

  // 12. Each web user as their own administrator (VOZARUDU_USER_CREDENTIALS=prefer): alice (one
  // of VOZARUDU_ADMIN_USERS) and bob each store their own ID in the setup form; alice also makes
  // a stand-in that knows both the default server, where bob's ID may only look.
  step = 12;
  const usersBase = env('VZ_USERS_BASE');
  const usersServer = { port: env('VZ_USERS_SERVER_PORT') };
  const alice = await pageAs('alice', env('VZ_USERS_HTTP_PASSWORD'));
  const bob = await pageAs('bob', env('VZ_USERS_HTTP_PASSWORD'));
  await alice.goto(`${usersBase}?CONFIG=1`);
  check((await alice.content()).includes('as web user <b>alice</b>'), 'the form does not say whose ID it holds');
  await alice.fill('input[name=ID]', 'ALICE');
  await alice.fill('input[name=PSWD]', 'alice-pw');
  await alice.fill('input[name=DADDRESS]', '127.0.0.1');
  await alice.fill('input[name=DPORT]', usersServer.port);
  await Promise.all([alice.waitForNavigation(), alice.click('input[type=submit]')]);
  check(/development server/.test(await alice.title()), `alice after setup: ${await alice.title()}`);
  await bob.goto(`${usersBase}?CONFIG=1`);
  check((await bob.getAttribute('input[name=DADDRESS]', 'readonly')) !== null, 'bob may edit the default server');
  await bob.fill('input[name=ID]', 'BOB');
  await bob.fill('input[name=PSWD]', 'bob-pw');
  await Promise.all([bob.waitForNavigation(), bob.click('input[type=submit]')]);
  check(/development server/.test(await bob.title()), `bob after setup: ${await bob.title()}`);
  await bob.goto(`${usersBase}?CONFIG=1`);
  check((await bob.inputValue('input[name=ID]')) === 'BOB', 'bob\'s form does not show his ID');
  check((await bob.inputValue('input[name=PSWD]')) === '', 'bob\'s password is shown');
  say('two web users stored their own IDs in the setup form');

  // 13. Each relays a page, and the server's activity log names the ID each logged on with.
  step = 13;
  for (const [p, id] of [[alice, 'ALICE'], [bob, 'BOB']]) {
    response = await p.goto(usersBase);
    check(response.ok() && /^Server status - /.test(await p.title()), `${id}: ${response.status()} ${await p.title()}`);
    await Promise.all([p.waitForNavigation(), p.click('a:text-is("Activity log")')]);
    check(/^Activity log - /.test(await p.title()), `${id}: ${await p.title()}`);
    const seen = await newestSessionAdmin(p);
    check(seen === id, `the activity log shows ${seen} for ${id}`);
  }
  await shot('13-activity');
  say('the server saw alice as ALICE and bob as BOB');

  // 14. The same command: the read-only administrator's is refused with the 403 page, the
  // other's is run.
  step = 14;
  for (const [p, id] of [[bob, 'BOB'], [alice, 'ALICE']]) {
    await p.goto(usersBase);
    await Promise.all([p.waitForNavigation(), p.click('a:text-is("Commands")')]);
    await p.fill('#register input[name=node]', `node of ${id}`);
    [response] = await Promise.all([p.waitForNavigation(), p.click('#register input[type=submit]')]);
    check(response.request().method() === 'POST', 'the command was not posted');
    const text = await p.content();
    if (id === 'BOB') {
      check(response.status() === 403 && text.includes('RC_NOAUTH'), `bob's command answered ${response.status()}`);
    } else {
      check(response.ok() && text.includes(`Client node NODE OF ${id} registered`), `alice's command answered ${response.status()}`);
    }
  }
  say('the read-only administrator\'s command got the 403 page, the other\'s ran');

  // 15. bob is not one of VOZARUDU_ADMIN_USERS: a change of the default server is refused with
  // 403 even when the form's read-only field is made editable, and nothing changes.
  step = 15;
  await bob.goto(`${usersBase}?CONFIG=1`);
  await bob.$eval('input[name=DADDRESS]', (e) => e.removeAttribute('readonly'));
  await bob.fill('input[name=DADDRESS]', 'elsewhere.example');
  [response] = await Promise.all([bob.waitForNavigation(), bob.click('input[type=submit]')]);
  check(response.status() === 403 && (await bob.content()).includes('bob is not one of them'),
        `bob's change of the default server answered ${response.status()}`);
  await alice.goto(`${usersBase}?CONFIG=1`);
  check((await alice.inputValue('input[name=DADDRESS]')) === '127.0.0.1', 'the default server changed');
  say('a web user outside VOZARUDU_ADMIN_USERS cannot change the default server');

  console.log(`${passed} passed, ${skipped} skipped, 0 failed`);
} catch (e) {
  console.log(`not ok ${step} - ${e.message}`);
  try { console.log((await page.content()).slice(0, 3000)); } catch {}
  process.exitCode = 1;
} finally {
  await browser.close();
}
