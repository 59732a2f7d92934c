// The API description: a valid OpenAPI 3.1 document and the /docs page
// that renders it offline.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Validator } from '@seriousme/openapi-schema-validator';
import { launchBrowser, newPage, startService, withScreenshotOnFailure } from './harness.mjs';

describe('API belgesi', () => {
  let service;
  let chrome;
  let page;
  let doc;

  before(async () => {
    service = await startService({ stores: 40, districts: 20 });
    chrome = await launchBrowser();
    page = await newPage(chrome.browser, service.baseUrl);
    doc = await (await fetch(`${service.baseUrl}/openapi.json`)).json();
  });

  after(async () => {
    await chrome?.close();
    await service?.stop();
  });

  test('the document validates as OpenAPI 3.1', async () => {
    assert.equal(doc.openapi, '3.1.0');
    const validator = new Validator();
    const result = await validator.validate(doc);
    assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
    assert.equal(validator.version, '3.1');
  });

  test('/docs shows every route group with its routes, offline', async () => {
    const external = [];
    page.on('request', (request) => {
      if (!request.url().startsWith(service.baseUrl)) external.push(request.url());
    });
    const consoleErrors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
    await withScreenshotOnFailure(page, 'docs-page', async () => {
      await page.goto('/docs');
      const groups = new Map();
      for (const item of Object.values(doc.paths))
        for (const op of Object.values(item)) groups.set(op.tags[0], (groups.get(op.tags[0]) ?? 0) + 1);
      assert.ok(groups.size >= 6, [...groups.keys()].join(', '));
      for (const [tag, count] of groups) {
        const section = page.locator('section.group', { has: page.locator('h2', { hasText: tag }) }).first();
        await section.waitFor({ state: 'visible' });
        assert.equal(await section.locator('details.op').count(), count, tag);
      }
      const operation = page.locator('details.op', { hasText: '/api/runs/{run_id}/cancel' });
      await operation.locator(':scope > summary').click();
      await operation.getByText('X-Velotrasan-Client').first().waitFor({ state: 'visible' });
      await page.getByLabel('Ara').fill('İÇE AKTARMA');
      await page.locator('details.op', { hasText: '/api/data/imports/{import_id}' }).first().waitFor({ state: 'visible' });
      assert.equal(await page.locator('details.op', { hasText: '/api/health' }).isVisible(), false);
    });
    assert.deepEqual(external, []);
    assert.deepEqual(consoleErrors, []);
  });
});
