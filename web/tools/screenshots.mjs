// Takes a 1400 px wide screenshot of every main page against a service
// started like the browser tests do (sample year, temporary runtime root),
// after one demand activation and one Stage 1 run, so the pages show data.
//
//   node tools/screenshots.mjs [--upcoming] [output folder]   (default: test-results/pages)
//
// --upcoming answers the routes still being built from fixtures
// (tools/upcoming-fixtures.mjs), to review those pages with data.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { OUTPUT_DIR, YEAR, launchBrowser, newPage, startService } from '../e2e/harness.mjs';
import { routeUpcoming } from './upcoming-fixtures.mjs';

const args = process.argv.slice(2);
const upcoming = args.includes('--upcoming');
const out = args.find((a) => !a.startsWith('--')) ?? join(OUTPUT_DIR, upcoming ? 'pages-upcoming' : 'pages');
mkdirSync(out, { recursive: true });

const service = await startService();
const chrome = await launchBrowser();
try {
  const page = await newPage(chrome.browser, service.baseUrl);
  const post = (path, body) =>
    fetch(`${service.baseUrl}${path}`, {
      method: 'POST',
      headers: { 'X-Velotrasan-Client': 'local-ui', 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).then((r) => r.json());
  const run = await post('/api/runs', { year: YEAR, name: 'Örnek merkez seçimi', parameters: { depot_count: 12 } });
  for (let i = 0; i < 600; i += 1) {
    const state = await (await fetch(`${service.baseUrl}/api/runs/${run.id}`)).json();
    if (['succeeded', 'failed', 'cancelled'].includes(state.status) && state.management_report.status !== 'generating') break;
    await new Promise((r) => setTimeout(r, 1000));
  }

  if (upcoming) await routeUpcoming(page, await (await fetch(`${service.baseUrl}/api/runs/${run.id}`)).json());
  const shots = [
    ['genel-bakis', '/#/'],
    ['talep', '/#/talep'],
    ['ag', '/#/ag'],
    ['matrisler', '/#/matrisler'],
    ['rota-motoru', '/#/rota-motoru'],
    ['stage1', '/#/stage1'],
    ['stage2', '/#/stage2'],
    ['calismalar', '/#/calismalar'],
    ['calisma', `/#/calismalar/${run.id}`],
    ['filo-planlama', '/#/filo-planlama'],
  ];
  for (const [name, path] of shots) {
    await page.goto(path);
    await page.waitForLoadState('networkidle');
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(out, `${name}.png`), fullPage: true });
  }
  // The demand page after a valid upload, with its totals and changes.
  await page.goto('/#/talep');
  await page.getByTestId('frequency-file').setInputFiles(join(service.dataDir, `faz4_frakans_${YEAR}.xlsx`));
  await page.getByTestId('pallet-file').setInputFiles(join(service.dataDir, `faz4_palet_${YEAR}.xlsx`));
  await page.getByTestId('upload-demand').click();
  await page.getByTestId('import-result').waitFor();
  await page.screenshot({ path: join(out, 'talep-yukleme.png'), fullPage: true });
  // A failed upload: the unfilled templates.
  for (const kind of ['frequency', 'pallet']) {
    const response = await fetch(`${service.baseUrl}/api/data/templates/${YEAR}/${kind}`);
    writeFileSync(join(out, `sablon_${kind}.xlsx`), Buffer.from(await response.arrayBuffer()));
  }
  await page.goto('/#/talep');
  await page.getByTestId('frequency-file').setInputFiles(join(out, 'sablon_frequency.xlsx'));
  await page.getByTestId('pallet-file').setInputFiles(join(out, 'sablon_pallet.xlsx'));
  await page.getByTestId('upload-demand').click();
  await page.getByTestId('import-invalid').waitFor();
  await page.screenshot({ path: join(out, 'talep-hatali.png'), fullPage: true });
  // Stage 1 preview.
  await page.goto('/#/stage1');
  await page.getByTestId('preview-scenario').click();
  await page.getByTestId('scenario-preview').waitFor();
  await page.screenshot({ path: join(out, 'stage1-onizleme.png'), fullPage: true });
  console.log(out);
} finally {
  await chrome.close();
  await service.stop();
}
