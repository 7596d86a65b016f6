// Walks what an administrator does with vozarudu, in headless Chromium, through a real web
// server: the jump page, a relayed start page, an object page, a posted form, the setup form,
// broken credentials and the error page's way back.
//
// Environment: VZ_BASE (the program's URL, e.g. http://127.0.0.1:8080/cgi-bin/derezadud),
// VZ_HTTP_USER / VZ_HTTP_PASSWORD (Basic authentication), VZ_SERVER (the stand-in server as
// host:port), VZ_PROXY_ID / VZ_PROXY_PASSWORD (credentials the stand-in accepts),
// VZ_RESTORE_CMD (a shell command that stores the good credentials again), VZ_SHOTS (optional
// directory for screenshots).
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
const say = (text) => console.log(`ok ${step} - ${text}`);

try {
  // 1. Nothing configured: the program shows its jump page.
  step = 1;
  let response = await page.goto(base);
  check(response.ok(), `jump page status ${response.status()}`);
  check(/Choose a server/.test(await page.content()), 'no jump page');
  await shot('1-jump');
  say('nothing configured: the jump page');

  // 2. Choose the stand-in server: its start page arrives through the proxy.
  step = 2;
  await page.fill('input[name=SERVER]', server);
  await page.fill('input[name=URL]', '/');
  [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(/^VOZARUDU\//.test(response.headers()['proxy'] || ''), `Proxy header: ${response.headers()['proxy']}`);
  check(/development server/.test(await page.title()), `title ${await page.title()}`);
  const body = await page.content();
  check(!/QARN_HTTP/.test(body), "the server's own header lines were not blanked");
  await shot('2-root');
  say(`relayed start page, Proxy: ${response.headers()['proxy']}`);

  // 3. A link to an object whose name holds "/" (sent to the server as %2F).
  step = 3;
  [response] = await Promise.all([page.waitForNavigation(), page.click('a:has-text("disk/pool1")')]);
  check(response.ok(), `object page status ${response.status()}`);
  const objectName = await page.textContent('b');
  check(objectName === 'disk/pool1', `object name ${objectName}`);
  check((await page.content()).includes('disk%2Fpool1'), 'the server did not receive %2F');
  await shot('3-object');
  say('object page: the name with "/" arrived as one segment');

  // 4. The stand-in's form, posted back through the proxy.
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

  // 5. The setup form stores a default server and credentials and lands on its start page.
  step = 5;
  await page.goto(`${base}?CONFIG=1`);
  check((await page.inputValue('input[name=PSWD]')) === '', 'the stored password is shown');
  await page.fill('input[name=ID]', env('VZ_PROXY_ID'));
  await page.fill('input[name=PSWD]', env('VZ_PROXY_PASSWORD'));
  await page.fill('input[name=CGIURL]', '/cgi-bin');
  await page.fill('input[name=DADDRESS]', serverHost);
  await page.fill('input[name=DPORT]', serverPort);
  [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(/development server/.test(await page.title()), `after setup: ${await page.title()}`);
  await shot('5-setup-done');
  await page.goto(base);
  check(/development server/.test(await page.title()), 'the default server is not used');
  say('setup stored; the program now goes to the default server');

  // 6. Broken credentials: the error page, then its button back to the default server.
  step = 6;
  await page.goto(`${base}?CONFIG=1`);
  await page.fill('input[name=PSWD]', 'not-the-password');
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  check(/Error!/.test(await page.content()), 'no error page for a wrong password');
  await shot('6-error');
  execSync(env('VZ_RESTORE_CMD'), { stdio: 'inherit' });
  [response] = await Promise.all([page.waitForNavigation(),
                                  page.click('input[value="Return to Default Server"]')]);
  check(/development server/.test(await page.title()), `after the button: ${await page.title()}`);
  await shot('6-back');
  say('error page for broken credentials; its button returns to the default server');
  console.log(`${step} passed, 0 failed`);
} catch (e) {
  console.log(`not ok ${step} - ${e.message}`);
  try { console.log((await page.content()).slice(0, 3000)); } catch {}
  process.exitCode = 1;
} finally {
  await browser.close();
}
