import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { ValidationIssue } from '../api/types';
import { ChecksTable, IssueTable } from './ui';

const text = (html: string) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ');

function issue(examples: ValidationIssue['examples']): ValidationIssue {
  return { code: 'frequency_exceeds_pallet', message: 'Sevkiyat frekansı palet talebinden büyük.', sheet: null, row: null, column: null, count: 3, examples };
}

describe('finding examples', () => {
  it.each([
    [[{ store_id: 'M001', month: '2026-01', frequency: 4, pallet: 2 }], 'Mağaza: M001, Ay: 2026-01, Teslimat: 4, Palet: 2'],
    [['M001', 'M002', 7], 'Örnekler: M001, M002, 7'],
    [[{ store_id: 'M9', new_field: [1, 2] }], 'Mağaza: M9, New field: 1, 2'],
  ])('%j is shown as %s', (examples, expected) => {
    const shown = text(renderToStaticMarkup(<IssueTable tone="warning" emptyText="" issues={[issue(examples)]} />));
    expect(shown).toContain(expected);
    expect(shown).not.toContain('[object Object]');
    expect(shown).not.toContain('frequency_exceeds_pallet');
  });
});

describe('checks', () => {
  it('mask machine paths and link a failed check to the page that fixes it', () => {
    const html = renderToStaticMarkup(
      <ChecksTable
        checks={[
          { key: 'store_list', label: 'Mağaza listesi', status: 'error', required: true, path: '/home/p/Data/store_list_2026.csv', message: 'Gerekli dosya bulunamadı: /home/p/Data/store_list_2026.csv', details: {} },
          { key: 'pallet_demand', label: 'Palet talebi', status: 'ok', required: true, path: 'pallet.xlsx', message: 'Tamam.', details: {} },
        ]}
        fixLink={(c) => (c.key === 'store_list' ? { href: '#/ag', label: 'Ağ ana verisi sayfasında düzeltin' } : { href: '#/talep', label: 'x' })}
      />,
    );
    expect(html).not.toContain('/home/p');
    expect(text(html)).toContain('Gerekli dosya bulunamadı: …/store_list_2026.csv');
    expect(html).toContain('href="#/ag"');
    expect(html).not.toContain('href="#/talep"');
  });
});
