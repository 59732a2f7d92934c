import { describe, expect, it } from 'vitest';
import { issueTotal } from './components/ui';
import { matrixRate } from './pages/MatricesPage';
import { formatBytes, formatDateTime, formatDelta, formatDuration, formatInteger, formatNumber, maskPath, maskPaths } from './format';

describe('Turkish formats', () => {
  it.each([
    [formatInteger(1234567), '1.234.567'],
    [formatInteger(null), '–'],
    [formatNumber(1234.5), '1.234,5'],
    [formatNumber(0.5, 2), '0,50'],
    [formatDelta(1500), '+1.500'],
    [formatDelta(-20), '−20'],
    [formatDelta(0), '0'],
    [formatBytes(512), '512 B'],
    [formatBytes(1536), '1,5 KB'],
    [formatDuration(42), '42 sn'],
    [formatDuration(250), '4 dk 10 sn'],
    [formatDuration(3900), '1 sa 5 dk'],
  ])('%s is %s', (actual, expected) => {
    expect(actual).toBe(expected);
  });

  it('dates are shown in Turkish order and local time of Türkiye', () => {
    expect(formatDateTime('2026-03-01T09:05:07+00:00')).toBe('01.03.2026 12:05:07');
    expect(formatDateTime(null)).toBe('–');
  });
});

describe('matrix job rate', () => {
  const base = {
    status: 'completed' as const,
    started_at: '2026-01-01T10:00:00Z',
    completed_at: '2026-01-01T10:10:00Z',
    progress: { phase: 'x', processed_blocks: 60, total_blocks: 120, processed_cells: 0, total_cells: 0, percent: 50, message: '' },
  };

  it('gives blocks per second and the time left', () => {
    const { rate, left } = matrixRate(base);
    expect(rate).toBeCloseTo(0.1);
    expect(left).toBeCloseTo(600);
  });

  it('has no rate before the first block', () => {
    expect(matrixRate({ ...base, progress: { ...base.progress, processed_blocks: 0 } })).toEqual({ rate: null, left: null });
  });
});

describe('finding counts', () => {
  const issue = (code: string, count: number | null = null) => ({
    code,
    message: '',
    sheet: null,
    row: null,
    column: null,
    count,
    examples: [],
  });

  it('a list cut at its limit counts the findings left out', () => {
    const issues = [...Array.from({ length: 200 }, () => issue('blank_demand')), issue('issue_limit_reached', 3400)];
    expect(issueTotal(issues)).toEqual({ total: 3600, listed: 200 });
  });

  it('a complete list counts itself', () => {
    expect(issueTotal([issue('a'), issue('b')])).toEqual({ total: 2, listed: 2 });
    expect(issueTotal([])).toEqual({ total: 0, listed: 0 });
  });
});

describe('machine paths', () => {
  it.each([
    ['/home/planner/velotrasan/Data/store_list_2026.csv', '…/store_list_2026.csv'],
    ['C:\\Users\\planlama\\Data\\fixed_depots.txt', '…/fixed_depots.txt'],
    ['store_list_2026.csv', 'store_list_2026.csv'],
  ])('%s is shown as %s', (path, expected) => {
    expect(maskPath(path)).toBe(expected);
  });

  it.each([
    ['Gerekli dosya bulunamadı: /tmp/x/project/Data/district_store_km.npy', 'Gerekli dosya bulunamadı: …/district_store_km.npy'],
    ['Dosya C:\\Veri\\Data\\a.csv okunamadı.', 'Dosya …/a.csv okunamadı.'],
    ['Adres http://127.0.0.1:5000/table/v1 yanıt vermedi.', 'Adres http://127.0.0.1:5000/table/v1 yanıt vermedi.'],
    ['mesafe/süre matrisi', 'mesafe/süre matrisi'],
  ])('paths inside a text: %s', (text, expected) => {
    expect(maskPaths(text)).toBe(expected);
  });
});
