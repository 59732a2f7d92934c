import { api } from '../api/client';
import type { DataCheck, RunPublic, YearReadiness } from '../api/types';
import { ChecksTable, Card, ErrorNotice, LiveNote, Loading, Notice, PageHeader, Stat, Button, type FixLink } from '../components/ui';
import { RunsTable } from '../components/runs';
import { formatInteger, isRunActive, maskPaths } from '../format';
import { useAsync } from '../hooks';
import { useYear } from '../year';

function Flag({ ok }: { ok: boolean }) {
  return ok ? <span className="flag flag-ok">Hazır</span> : <span className="flag flag-no">Hazır değil</span>;
}

const DEMAND_KEYS = ['pallet_demand', 'frequency_demand'];
const NETWORK_KEYS = ['active_network', 'store_list', 'district_list', 'fixed_depots'];
const MATRIX_KEYS = [
  'district_store_matrix',
  'store_store_matrix',
  'store_district_matrix',
  'district_store_duration',
  'store_store_duration',
  'store_district_duration',
];

/** The page where a failed readiness check is fixed. */
export function readinessFix(check: Pick<DataCheck, 'key'>): FixLink | null {
  if (DEMAND_KEYS.includes(check.key)) return { href: '#/talep', label: 'Talep verisi sayfasında düzeltin' };
  if (NETWORK_KEYS.includes(check.key)) return { href: '#/ag', label: 'Ağ ana verisi sayfasında düzeltin' };
  if (MATRIX_KEYS.includes(check.key)) return { href: '#/matrisler', label: 'Matrisler sayfasında hesaplayın veya etkinleştirin' };
  return null;
}

type StepState = 'ok' | 'warning' | 'error' | 'pending';

export interface ChecklistStep {
  id: string;
  title: string;
  state: StepState;
  text: string;
  href: string;
  action: string;
}

function worst(checks: DataCheck[], keys: string[]): StepState {
  const mine = checks.filter((c) => keys.includes(c.key));
  if (mine.length === 0) return 'pending';
  if (mine.some((c) => c.status === 'error')) return 'error';
  if (mine.some((c) => c.status === 'warning')) return 'warning';
  return 'ok';
}

function inputStep(id: string, title: string, href: string, checks: DataCheck[], keys: string[]): ChecklistStep {
  const state = worst(checks, keys);
  const failing = checks.filter((c) => keys.includes(c.key) && c.status !== 'ok');
  const text =
    state === 'ok'
      ? 'Tamam.'
      : state === 'pending'
        ? 'Henüz denetlenmedi.'
        : `${formatInteger(failing.length)} kontrol ${state === 'error' ? 'hatalı' : 'uyarı veriyor'}: ${failing.map((c) => c.label).join(', ')}.`;
  return { id, title, state, text, href, action: state === 'ok' ? 'Aç' : 'Düzelt' };
}

/** The planner's path through a year, in order: each step says whether it is done and links to its page. */
export function readinessChecklist(readiness: YearReadiness, runs: RunPublic[]): ChecklistStep[] {
  const succeeded = (stage: string) => runs.some((r) => r.scenario.year === readiness.year && r.scenario.stage === stage && r.status === 'succeeded');
  const runStep = (id: string, title: string, href: string, ready: boolean, done: boolean, blocked: string): ChecklistStep => ({
    id,
    title,
    href,
    state: !ready ? 'error' : done ? 'ok' : 'pending',
    text: !ready ? blocked : done ? 'Başarılı bir çalışma var.' : 'Girdiler hazır; henüz başarılı çalışma yok.',
    action: !ready ? 'Ayrıntılar' : done ? 'Aç' : 'Çalıştır',
  });
  return [
    inputStep('talep', 'Talep verisi', '#/talep', readiness.checks, DEMAND_KEYS),
    inputStep('ag', 'Ağ ana verisi', '#/ag', readiness.checks, NETWORK_KEYS),
    inputStep('matrisler', 'Matrisler', '#/matrisler', readiness.checks, MATRIX_KEYS),
    runStep('stage1', 'Stage 1', '#/stage1', readiness.stage1_ready, succeeded('stage1'), 'Önceki adımlardaki hatalar giderilmeli.'),
    runStep(
      'stage2',
      'Stage 2',
      '#/stage2',
      readiness.stage2_ready && succeeded('stage1'),
      succeeded('stage2'),
      readiness.stage2_ready ? 'Önce başarılı bir Stage 1 çalışması gerekir.' : 'Altı yönlü mesafe ve süre matrisleri gerekir.',
    ),
    runStep(
      'filo',
      'Filo planlama',
      '#/filo-planlama',
      readiness.fleet_ready && succeeded('stage2'),
      succeeded('fleet'),
      readiness.fleet_ready ? 'Önce başarılı bir Stage 2 rota çalışması gerekir.' : 'Yönetilen süre matrisleri gerekir.',
    ),
  ];
}

const STEP_BADGES: Record<StepState, string> = { ok: 'Tamam', warning: 'Uyarı', error: 'Eksik', pending: 'Sırada' };

function Checklist({ steps }: { steps: ChecklistStep[] }) {
  return (
    <ol className="checklist" data-testid="readiness-checklist">
      {steps.map((step) => (
        <li key={step.id} className={`checklist-item checklist-${step.state}`} data-testid={`step-${step.id}`} data-state={step.state}>
          <span className="checklist-title">{step.title}</span>
          <span className={`badge badge-${step.state === 'pending' ? 'neutral' : step.state}`}>{STEP_BADGES[step.state]}</span>
          <p className="small">{step.text}</p>
          <a href={step.href}>{step.action} →</a>
        </li>
      ))}
    </ol>
  );
}

export function OverviewPage() {
  const { year, readiness, readinessError, refreshReadiness } = useYear();
  const runsState = useAsync(() => api.runs({ limit: 50 }), [], (data) =>
    data?.runs.some((run) => isRunActive(run.status)) ? 3000 : null,
  );
  const runs = runsState.data?.runs ?? [];
  const running = runs.some((run) => isRunActive(run.status));
  const yearRuns = runs.filter((run) => run.scenario.year === year).slice(0, 6);
  const health = useAsync(() => api.health(), []);

  const tone = readiness?.status === 'ready' ? 'ok' : readiness?.status === 'warning' ? 'warning' : 'error';
  return (
    <div className="page">
      <PageHeader
        title={`${year} planlama yılı`}
        description="Yılın girdilerinin hazırlığı, son çalışmalar ve servis durumu."
        actions={
          <Button onClick={() => { refreshReadiness(); runsState.reload(); health.reload(); }}>Yenile</Button>
        }
      />
      <ErrorNotice error={readinessError} />
      {!readiness && !readinessError && <Loading />}
      {readiness && (
        <>
          <Notice tone={tone} title="Hazırlık durumu" testId="readiness-message">
            {readiness.message}
          </Notice>
          <Card title="Yol haritası" subtitle="Veriden filo planına adımlar; eksik bir adımın bağlantısı onu düzelten sayfayı açar.">
            <Checklist steps={readinessChecklist(readiness, runs)} />
          </Card>
          <div className="stats">
            <Stat label="Mağaza" value={formatInteger(readiness.store_count)} />
            <Stat label="Aday ilçe" value={formatInteger(readiness.district_count)} />
            <Stat label="Stage 1" value={<Flag ok={readiness.stage1_ready} />} />
            <Stat label="Stage 2" value={<Flag ok={readiness.stage2_ready} />} />
            <Stat label="Filo planlama" value={<Flag ok={readiness.fleet_ready} />} />
            <Stat label="Hata" value={formatInteger(readiness.errors.length)} tone={readiness.errors.length ? 'error' : undefined} />
            <Stat label="Uyarı" value={formatInteger(readiness.warnings.length)} tone={readiness.warnings.length ? 'warning' : undefined} />
          </div>
          <Card title="Girdi kontrolleri" subtitle="Her kontrol, yılın çalıştırılabilmesi için gereken bir girdiyi doğrular.">
            <ChecksTable checks={readiness.checks} testId="readiness-checks" fixLink={readinessFix} />
          </Card>
        </>
      )}
      <Card
        title="Son çalışmalar"
        subtitle={<LiveNote live={running} stale={runsState.stale} text="Çalışan işler var; liste kendiliğinden güncellenir." />}
        actions={<a className="btn btn-ghost" href="#/calismalar">Tüm çalışmalar →</a>}
      >
        <ErrorNotice error={runsState.error} />
        <RunsTable runs={yearRuns} emptyText={`${year} için henüz çalışma yok.`} />
      </Card>
      {health.data && (
        <Card title="Servis" subtitle={maskPaths(health.data.message)}>
          <ChecksTable checks={health.data.checks} />
          <p className="muted small">Sürüm {health.data.version}</p>
        </Card>
      )}
    </div>
  );
}
