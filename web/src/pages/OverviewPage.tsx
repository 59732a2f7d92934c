import { api } from '../api/client';
import { ChecksTable, Card, ErrorNotice, Loading, Notice, PageHeader, Stat, Button } from '../components/ui';
import { RunsTable } from '../components/runs';
import { formatInteger, isRunActive } from '../format';
import { useAsync } from '../hooks';
import { useYear } from '../year';

function Flag({ ok }: { ok: boolean }) {
  return ok ? <span className="flag flag-ok">Hazır</span> : <span className="flag flag-no">Hazır değil</span>;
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
            <ChecksTable checks={readiness.checks} testId="readiness-checks" />
          </Card>
        </>
      )}
      <Card
        title="Son çalışmalar"
        subtitle={running ? 'Çalışan işler var; liste kendiliğinden güncellenir.' : undefined}
        actions={<a className="btn btn-ghost" href="#/calismalar">Tüm çalışmalar →</a>}
      >
        <ErrorNotice error={runsState.error} />
        <RunsTable runs={yearRuns} emptyText={`${year} için henüz çalışma yok.`} />
      </Card>
      {health.data && (
        <Card title="Servis" subtitle={health.data.message}>
          <ChecksTable checks={health.data.checks} />
          <p className="muted small">Sürüm {health.data.version}</p>
        </Card>
      )}
    </div>
  );
}
