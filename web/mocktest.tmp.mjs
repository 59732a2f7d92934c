import { spawn } from 'node:child_process';
import { launchBrowser, newPage, rawTextFindings } from './e2e/harness.mjs';
const port = 18999;
const base = `http://127.0.0.1:${port}`;
const start = () => spawn('node', ['/tmp/uimock/mock.mjs', String(port)], { stdio: 'inherit' });
let server = start();
await new Promise((r) => setTimeout(r, 800));
const chrome = await launchBrowser();
const page = await newPage(chrome.browser, base);
const errors = [];
page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
page.on('pageerror', (e) => errors.push(String(e)));
const text = () => page.evaluate(() => { const b = globalThis.document.body.cloneNode(true); for (const d of b.querySelectorAll('details')) d.open = true; globalThis.document.body.appendChild(b); const t = b.innerText; b.remove(); return t; });
for (const p of ['/#/', '/#/talep', '/#/ag', '/#/matrisler', '/#/rota-motoru', '/#/stage1', '/#/stage2', '/#/calismalar', '/#/filo-planlama', `/#/calismalar/${'ab'.repeat(16)}`]) {
  await page.goto(p);
  await page.locator('main h1').first().waitFor();
  await page.waitForTimeout(700);
  const t = await text();
  console.log(p, JSON.stringify(rawTextFindings(t)));
  await page.screenshot({ path: `/tmp/uimock/${p.replace(/[^a-z0-9]+/gi, '_')}.png`, fullPage: true });
}
// focus after navigation
await page.goto('/#/');
await page.locator('main h1').waitFor();
await page.click('#nav-talep');
await page.waitForTimeout(300);
console.log('focused:', await page.evaluate(() => globalThis.document.activeElement?.tagName + ' ' + globalThis.document.activeElement?.textContent));
// connection
await page.goto(`/#/calismalar/${'ab'.repeat(16)}`);
await page.getByTestId('live-note').waitFor();
server.kill('SIGKILL');
const t0 = Date.now();
await page.getByTestId('service-unreachable').waitFor({ timeout: 10000 });
console.log('banner after', Date.now() - t0, 'ms');
await page.getByTestId('stale-note').waitFor();
console.log('live-note count', await page.getByTestId('live-note').count());
await page.screenshot({ path: '/tmp/uimock/offline.png', fullPage: true });
server = start();
await page.getByTestId('service-unreachable').waitFor({ state: 'detached', timeout: 20000 });
console.log('recovered after', Date.now() - t0, 'ms; live-note', await page.getByTestId('live-note').count(), 'stale', await page.getByTestId('stale-note').count());
console.log('console errors', errors);
await chrome.close();
server.kill();
