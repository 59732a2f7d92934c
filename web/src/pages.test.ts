import { describe, expect, it } from 'vitest';
import type { DataCheck, RunPublic, YearReadiness } from './api/types';
import { isUnmanagedEngine } from './components/engine';
import { ERROR_KIND_LABELS, METRIC_LABELS, errorKindLabel, fileKindLabel, metricLabel, plainTurkish, valueLabel } from './labels';
import { warningDigest } from './pages/DemandPage';
import { activationUnbindsMatrices } from './pages/NetworkPage';
import { readinessChecklist, readinessFix } from './pages/OverviewPage';
import { depotCountLimits, stage1Errors } from './pages/Stage1Page';
import { stage2Errors } from './pages/Stage2Page';

const MATRIX_KEYS = [
  'district_store_matrix',
  'store_store_matrix',
  'store_district_matrix',
  'district_store_duration',
  'store_store_duration',
  'store_district_duration',
];

function check(key: string, status: DataCheck['status'], details: DataCheck['details'] = {}): DataCheck {
  return { key, label: key, status, required: true, path: null, message: '', details };
}

function readiness(statuses: Record<string, DataCheck['status']>, extra: Partial<YearReadiness> = {}): YearReadiness {
  const keys = ['active_network', 'store_list', 'district_list', 'pallet_demand', 'frequency_demand', ...MATRIX_KEYS, 'fixed_depots'];
  return {
    year: 2026,
    status: 'ready',
    ready: true,
    stage1_ready: true,
    stage2_ready: true,
    fleet_ready: true,
    message: '',
    store_count: 300,
    district_count: 40,
    checks: keys.map((k) => check(k, statuses[k] ?? 'ok', k === 'fixed_depots' ? { count: 6 } : {})),
    errors: [],
    warnings: [],
    ...extra,
  };
}

function run(stage: string, status: string): RunPublic {
  return { scenario: { year: 2026, stage }, status } as unknown as RunPublic;
}

describe('readiness road map', () => {
  it('each failed check links to the page that fixes it', () => {
    expect(readinessFix({ key: 'pallet_demand' })?.href).toBe('#/talep');
    expect(readinessFix({ key: 'fixed_depots' })?.href).toBe('#/ag');
    expect(readinessFix({ key: 'active_network' })?.href).toBe('#/ag');
    for (const key of MATRIX_KEYS) expect(readinessFix({ key })?.href).toBe('#/matrisler');
    expect(readinessFix({ key: 'something_else' })).toBeNull();
  });

  it.each([
    [
      'pending matrices after a new network block Stage 1 and Stage 2',
      readiness(Object.fromEntries(MATRIX_KEYS.map((k) => [k, 'error'])), { stage1_ready: false, stage2_ready: false, fleet_ready: false }),
      [],
      { talep: 'ok', ag: 'ok', matrisler: 'error', stage1: 'error', stage2: 'error', filo: 'error' },
    ],
    [
      'a ready year with a Stage 1 run waits for Stage 2',
      readiness({}),
      [run('stage1', 'succeeded')],
      { talep: 'ok', ag: 'ok', matrisler: 'ok', stage1: 'ok', stage2: 'pending', filo: 'error' },
    ],
    [
      'legacy warnings and a failed run',
      readiness({ active_network: 'warning', store_store_duration: 'warning' }, { fleet_ready: false }),
      [run('stage1', 'failed')],
      { talep: 'ok', ag: 'warning', matrisler: 'warning', stage1: 'pending', stage2: 'error', filo: 'error' },
    ],
  ])('%s', (_name, year, runs, expected) => {
    const steps = readinessChecklist(year, runs);
    expect(steps.map((s) => s.id)).toEqual(['talep', 'ag', 'matrisler', 'stage1', 'stage2', 'filo']);
    expect(Object.fromEntries(steps.map((s) => [s.id, s.state]))).toEqual(expected);
  });
});

describe('form checks before sending', () => {
  const limits = depotCountLimits(readiness({}));

  it('the centre count is bounded by the fixed centres and the candidates', () => {
    expect(limits).toEqual({ min: 6, max: 40, fixed: 6 });
    expect(depotCountLimits(undefined)).toEqual({ min: 2, max: 200, fixed: null });
  });

  it.each([
    [{ depotCount: '10', palletWeight: '0,5', swapPasses: '5' }, {}],
    [{ depotCount: '6', palletWeight: '1', swapPasses: '0' }, {}],
    [{ depotCount: '4', palletWeight: '0,5', swapPasses: '5' }, { depotCount: /En az 6 .*6 sabit merkezi/ }],
    [{ depotCount: '41', palletWeight: '0.5', swapPasses: '5' }, { depotCount: /En fazla 40/ }],
    [{ depotCount: '7,5', palletWeight: 'yarım', swapPasses: '101' }, { depotCount: /tam sayı/, palletWeight: /sayı girin/, swapPasses: /0 ile 100/ }],
    [{ depotCount: '', palletWeight: '1,2', swapPasses: '-1' }, { depotCount: /tam sayı/, palletWeight: /0 ile 1/, swapPasses: /0 ile 100/ }],
  ])('Stage 1 %j', (form, expected) => {
    const errors = stage1Errors(form, limits);
    expect(Object.keys(errors).sort()).toEqual(Object.keys(expected).sort());
    for (const [field, pattern] of Object.entries(expected)) expect(errors[field as keyof typeof errors]).toMatch(pattern as RegExp);
  });

  it.each([
    [{ mode: 'all_depots_summary' as const, depotId: '', capacity: '18', timeLimit: 'x' }, []],
    [{ mode: 'single_depot' as const, depotId: '', capacity: '0', timeLimit: '90000' }, ['capacity', 'depotId', 'timeLimit']],
    [{ mode: 'all_depots_actual' as const, depotId: '', capacity: '200', timeLimit: '30' }, []],
  ])('Stage 2 %j', (form, fields) => {
    expect(Object.keys(stage2Errors(form)).sort()).toEqual(fields);
  });
});

describe('activation warnings', () => {
  it('a new network warns while the year uses matrices bound to the present one', () => {
    expect(activationUnbindsMatrices(readiness({}))).toBe(true);
    expect(activationUnbindsMatrices(readiness({ district_store_matrix: 'warning' }))).toBe(true);
    expect(activationUnbindsMatrices(readiness(Object.fromEntries(MATRIX_KEYS.map((k) => [k, 'error']))))).toBe(false);
    expect(activationUnbindsMatrices(undefined)).toBe(false);
  });

  it('demand warnings are listed once each with their counts', () => {
    const w = (message: string, count: number | null, code = 'x') => ({ code, message, sheet: null, row: null, column: null, count, examples: [] });
    expect(warningDigest([w('A', 3), w('B', null), w('A', 2), w('', 40, 'issue_limit_reached')])).toEqual([
      { message: 'A', count: 5 },
      { message: 'B', count: 1 },
    ]);
  });

  it('an engine that answers but is not the managed one is told apart', () => {
    const status = (healthy: boolean, running: boolean, managed?: boolean) => ({
      service: { reachable: healthy, healthy },
      container: { running, managed, name: 'velotrasan-osrm' },
    });
    expect(isUnmanagedEngine(status(true, false))).toBe(true);
    expect(isUnmanagedEngine(status(true, true, false))).toBe(true);
    expect(isUnmanagedEngine(status(true, true, true))).toBe(false);
    expect(isUnmanagedEngine(status(false, false))).toBe(false);
  });
});

describe('labels', () => {
  it('every metric the runs write has a Turkish label', () => {
    const written = [
      'year', 'month', 'source_run_id', 'mode', 'depot_count', 'solved_depot_count', 'failed_depot_count', 'store_count',
      'total_pallet', 'total_visits', 'route_count', 'total_distance_km', 'required_vehicles_lower_bound', 'batch_count',
      'selected_depot_count', 'pallet_weight', 'frequency_weight', 'objective', 'network_revision_id', 'network_hash',
      'matrix_revision_id', 'matrix_hash', 'matrix_manifest_sha256', 'matrix_provider', 'store_order_hash',
      'district_order_hash', 'coordinate_hash', 'demand_revision_id', 'demand_hash',
    ];
    for (const key of written) expect(METRIC_LABELS[key], key).toBeDefined();
  });

  it('a key or kind without a label is never shown with its underscores', () => {
    expect(metricLabel('brand_new_metric')).toBe('Brand new metric');
    expect(fileKindLabel('district_master')).toBe('İlçe ana verisi');
    expect(errorKindLabel('InterruptedRun')).toBe(ERROR_KIND_LABELS.InterruptedRun);
    expect(valueLabel('SOLVED')).toBe('Çözüldü');
    expect(valueLabel('all_depots_summary')).toBe('Tüm merkezler · kapasite özeti');
  });

  it.each([
    ['Yönetilen ağ revizyonu yok; salt-okunur legacy listeler kullanılıyor.', 'Yönetilen ağ revizyonu yok; salt-okunur eski düzen listeler kullanılıyor.'],
    ["Etkin ağ hash'ine bağlı matris hazır değil: x", 'Etkin ağ özetine bağlı matris hazır değil: x'],
    ['Legacy veri bu yön/süre matrisini içermez.', 'Eski düzen veri bu yön/süre matrisini içermez.'],
    ['SS ve DS blokları hesaplandı.', 'mağaza→mağaza ve ilçe→mağaza blokları hesaplandı.'],
    ['Yönetilen OSRM container hazır.', 'Yönetilen OSRM kapsayıcı hazır.'],
    ['Mağaza listesi doğrulandı.', 'Mağaza listesi doğrulandı.'],
    ['Stage 2 merkez çözümü tamamlandı: D01 (SOLVED)', 'Stage 2 merkez çözümü tamamlandı: D01 (çözüldü)'],
    ['Mevcut eski dataset production-ready değil.', 'Mevcut eski yol verisi kullanıma hazır değil.'],
    ['Yönetilen OSRM servisi ve etkin dataset aynı revision ile hazır değil.', 'Yönetilen OSRM servisi ve etkin yol verisi aynı revizyon ile hazır değil.'],
  ])('service text %s', (text, expected) => {
    expect(plainTurkish(text)).toBe(expected);
  });
});
