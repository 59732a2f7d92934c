// Activating a network unbinds the year's matrices: the page warns before
// the action, the year's road map then shows the missing matrices with a link
// to the page that makes them.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { YEAR, assertPlainTurkish, launchBrowser, newPage, startService, withScreenshotOnFailure } from './harness.mjs';

describe('Ağ etkinleştirme', () => {
  let service;
  let chrome;
  let page;
  let scratch;

  before(async () => {
    service = await startService({ stores: 120, districts: 50 });
    chrome = await launchBrowser();
    page = await newPage(chrome.browser, service.baseUrl);
    scratch = mkdtempSync(join(tmpdir(), 'velotrasan-e2e-network-'));
  });

  after(async () => {
    await chrome?.close();
    await service?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('a network that unbinds the matrices in use asks first; the road map then leads to the matrices page', async (t) => {
    const template = await fetch(`${service.baseUrl}/api/network/templates/${YEAR}`);
    if (template.status === 404) {
      t.skip('servis henüz ağ ana verisini sunmuyor');
      return;
    }
    assert.equal(template.status, 200);
    const file = join(scratch, 'ag.xlsx');
    writeFileSync(file, Buffer.from(await template.arrayBuffer()));
    await withScreenshotOnFailure(page, 'network-activate', async () => {
      await page.goto('/#/ag');
      await page.getByTestId('network-file').setInputFiles(file);
      await page.getByTestId('upload-network').click();
      await page.getByTestId('network-import-status').filter({ hasText: /^Geçerli$/ }).waitFor();
      // The year runs on matrices bound to the present network: the page says what activation does.
      await page.getByTestId('network-unbinds-matrices').waitFor();
      await page.getByTestId('activate-network').click();
      await page.getByTestId('confirm-activate-network').waitFor();
      assert.notEqual(await page.getByTestId('active-network-status').innerText(), 'Yönetilen revizyon');
      await page.getByTestId('confirm-activate-network').click();
      await page.getByTestId('network-action-done').waitFor();
      await page.getByTestId('active-network-status').filter({ hasText: /^Yönetilen revizyon$/ }).waitFor();
      assert.equal(await page.getByTestId('network-file').inputValue(), '');
      await assertPlainTurkish(page, 'ağ etkinleştirme');

      await page.goto('/#/');
      const matrices = page.getByTestId('step-matrisler');
      await matrices.waitFor();
      assert.equal(await matrices.getAttribute('data-state'), 'error');
      assert.equal(await page.getByTestId('step-stage1').getAttribute('data-state'), 'error');
      assert.equal(await page.getByTestId('step-ag').getAttribute('data-state'), 'ok');
      await assertPlainTurkish(page, 'genel bakış, matrisler eksik');
      const fix = page.getByTestId('fix-district_store_matrix');
      assert.equal(await fix.getAttribute('href'), '#/matrisler');
      await fix.click();
      await page.waitForURL(/#\/matrisler$/);
      // After the navigation the focus is on the new page's heading.
      await page.waitForFunction(() => globalThis.document.activeElement?.tagName === 'H1');
      assert.equal(await page.evaluate(() => globalThis.document.activeElement?.textContent), 'Mesafe ve süre matrisleri');
    });
  });
});
