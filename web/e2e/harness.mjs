// Starts a real Velotrasan service on a free loopback port, with a temporary
// runtime root and a generated sample year, and drives Debian's Chromium
// through playwright-core (no browser download).

import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const REPO_ROOT = resolve(WEB_DIR, '..');
export const OUTPUT_DIR = join(WEB_DIR, 'test-results');
export const YEAR = 2026;

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

function firstExisting(paths, what) {
  const found = paths.find((p) => p && existsSync(p));
  if (!found) throw new Error(`${what} bulunamadı; önce derleyin (bash tools/run.sh). Aranan: ${paths.filter(Boolean).join(', ')}`);
  return found;
}

function buildFolders() {
  return [process.env.VELOTRASAN_BUILD_DIR, join(REPO_ROOT, 'build/release'), join(REPO_ROOT, 'build/test')].filter(Boolean);
}

export function serviceBinary() {
  return firstExisting([process.env.VELOTRASAN_BIN, ...buildFolders().map((d) => join(d, 'app/velotrasan'))], 'velotrasan');
}

function sampleDataBinary() {
  return firstExisting(
    buildFolders().map((d) => join(d, 'tools/sample_data/velotrasan-sample-data')),
    'velotrasan-sample-data',
  );
}

async function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

async function waitForHealth(baseUrl, child, log) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`Servis başlamadan kapandı (çıkış ${child.exitCode}):\n${log()}`);
    try {
      const response = await fetch(`${baseUrl}/api/health`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`Servis 30 saniyede hazır olmadı:\n${log()}`);
}

/**
 * A project root with the engine scripts and a small sample year, a runtime
 * root, and the service serving the built UI from web/dist/client.
 */
export async function startService({ stores = 300, districts = 120 } = {}) {
  const clientDir = join(WEB_DIR, 'dist/client');
  if (!existsSync(join(clientDir, 'index.html'))) throw new Error('web/dist/client derlenmemiş; önce: npm run build');

  const root = mkdtempSync(join(tmpdir(), 'velotrasan-e2e-'));
  const projectRoot = join(root, 'project');
  const runtimeRoot = join(root, 'runtime');
  mkdirSync(projectRoot, { recursive: true });
  mkdirSync(runtimeRoot, { recursive: true });
  cpSync(join(REPO_ROOT, 'src'), join(projectRoot, 'src'), { recursive: true });

  const sample = spawnSync(
    sampleDataBinary(),
    ['--data-dir', join(projectRoot, 'Data'), '--stores', String(stores), '--districts', String(districts), '--quiet'],
    { env: { ...process.env, VELOTRASAN_PROJECT_ROOT: projectRoot }, encoding: 'utf8', cwd: REPO_ROOT },
  );
  if (sample.status !== 0) throw new Error(`Örnek veri yazılamadı:\n${sample.stderr}`);

  const port = await freePort();
  const baseUrl = `http://127.0.0.1:${port}`;
  let output = '';
  const child = spawn(serviceBinary(), ['serve'], {
    cwd: projectRoot,
    env: {
      ...process.env,
      VELOTRASAN_PROJECT_ROOT: projectRoot,
      VELOTRASAN_APP_RUNTIME_ROOT: runtimeRoot,
      VELOTRASAN_WEB_STATIC_ROOT: clientDir,
      // Never the machine's container tool: the routing-engine page sees none.
      VELOTRASAN_OSRM_DOCKER_CLI: join(root, 'no-container-tool', 'docker'),
      VELOTRASAN_API_HOST: '127.0.0.1',
      VELOTRASAN_API_PORT: String(port),
      VELOTRASAN_CORS_ORIGINS: baseUrl,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-20_000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  await waitForHealth(baseUrl, child, () => output);

  return {
    baseUrl,
    projectRoot,
    runtimeRoot,
    dataDir: join(projectRoot, 'Data'),
    log: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await Promise.race([
          new Promise((r) => child.once('exit', r)),
          new Promise((r) => setTimeout(r, 5000)),
        ]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/**
 * Headless Debian Chromium with no background traffic; playwright-core gives
 * it a fresh, throw-away profile folder (its own --user-data-dir).
 */
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

export async function newPage(browser, baseUrl) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, baseURL: baseUrl, locale: 'tr-TR', timezoneId: 'Europe/Istanbul' });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  return page;
}

/** Runs a browser step; on failure saves a screenshot named after the test. */
export async function withScreenshotOnFailure(page, name, step) {
  try {
    await step();
  } catch (error) {
    mkdirSync(OUTPUT_DIR, { recursive: true });
    const file = join(OUTPUT_DIR, `${name.replace(/[^a-z0-9-]+/gi, '_')}.png`);
    await page.screenshot({ path: file, fullPage: true }).catch(() => undefined);
    writeFileSync(`${file}.url.txt`, page.url());
    throw error;
  }
}
