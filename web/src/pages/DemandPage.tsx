import { useState } from 'react';
import { api, demandTemplateUrl } from '../api/client';
import type { ActiveData, ImportBatch } from '../api/types';
import {
  Badge,
  Button,
  Card,
  EmptyRow,
  ErrorNotice,
  Field,
  FileInput,
  IssueTable,
  issueTotal,
  KeyValues,
  Loading,
  Notice,
  PageHeader,
  ShortId,
  Stat,
  StatusBadge,
} from '../components/ui';
import {
  IMPORT_STATUS_LABELS,
  formatBytes,
  formatDateTime,
  formatDelta,
  formatInteger,
  shortId,
} from '../format';
import { fileKindLabel } from '../labels';
import type { ValidationIssue } from '../api/types';
import { useAction, useAsync } from '../hooks';
import { useYear } from '../year';

export function ActiveFilesTable({ files }: { files: Record<string, { filename: string; size_bytes: number; sha256: string }> }) {
  const entries = Object.entries(files);
  return (
    <div className="table-wrap">
      <table className="table table-compact">
        <thead>
          <tr>
            <th style={{ width: '22%' }}>Girdi</th>
            <th>Dosya</th>
            <th style={{ width: '12%' }} className="num">
              Boyut
            </th>
            <th style={{ width: '26%' }}>İçerik özeti</th>
          </tr>
        </thead>
        <tbody>
          {entries.length === 0 && <EmptyRow columns={4} text="Dosya yok." />}
          {entries.map(([key, file]) => (
            <tr key={key}>
              <td>{fileKindLabel(key)}</td>
              <td className="break">{file.filename}</td>
              <td className="num">{formatBytes(file.size_bytes)}</td>
              <td className="mono small" title={file.sha256}>
                {file.sha256.slice(0, 16)}…
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function ActiveDemandCard({ active, error }: { active: ActiveData | undefined; error: unknown }) {
  return (
    <Card title="Etkin talep verisi" testId="active-demand">
      <ErrorNotice error={error} />
      {!active && !error && <Loading />}
      {active && (
        <>
          <KeyValues
            items={[
              [
                'Kaynak',
                active.status === 'active' ? (
                  <Badge tone="ok">Yönetilen revizyon</Badge>
                ) : (
                  <Badge tone="info">Proje Data klasörü (eski düzen)</Badge>
                ),
              ],
              ['Revizyon', <ShortId id={active.revision_id} testId="active-revision" />],
              ['Etkinleştirme', formatDateTime(active.activated_at)],
              ['Kaynak yükleme', <ShortId id={active.source_import_id} />],
            ]}
          />
          <ActiveFilesTable files={active.files} />
        </>
      )}
    </Card>
  );
}

function MonthlyTable({ batch }: { batch: ImportBatch }) {
  const summary = batch.validation.summary;
  const changes = new Map(summary.changes.monthly.map((m) => [m.month, m]));
  const months = summary.month_columns.length > 0 ? summary.month_columns : Object.keys(summary.frequency.monthly_totals);
  return (
    <div className="table-wrap">
      <table className="table table-compact" data-testid="monthly-totals">
        <thead>
          <tr>
            <th>Ay</th>
            <th className="num">Teslimat</th>
            <th className="num">Değişim</th>
            <th className="num">Palet</th>
            <th className="num">Değişim</th>
          </tr>
        </thead>
        <tbody>
          {months.length === 0 && <EmptyRow columns={5} text="Aylık toplam yok." />}
          {months.map((month) => {
            const change = changes.get(month);
            return (
              <tr key={month}>
                <td>{month}</td>
                <td className="num">{formatInteger(summary.frequency.monthly_totals[month])}</td>
                <td className={`num ${delta(change?.frequency_delta)}`}>
                  {change ? formatDelta(change.frequency_delta) : '–'}
                </td>
                <td className="num">{formatInteger(summary.pallet.monthly_totals[month])}</td>
                <td className={`num ${delta(change?.pallet_delta)}`}>{change ? formatDelta(change.pallet_delta) : '–'}</td>
              </tr>
            );
          })}
        </tbody>
        <tfoot>
          <tr>
            <th>Yıl toplamı</th>
            <th className="num">{formatInteger(summary.frequency.annual_total)}</th>
            <th className={`num ${delta(summary.changes.frequency_annual_delta)}`}>
              {formatDelta(summary.changes.frequency_annual_delta)}
            </th>
            <th className="num">{formatInteger(summary.pallet.annual_total)}</th>
            <th className={`num ${delta(summary.changes.pallet_annual_delta)}`}>
              {formatDelta(summary.changes.pallet_annual_delta)}
            </th>
          </tr>
        </tfoot>
      </table>
    </div>
  );
}

function delta(value: number | undefined): string {
  if (!value) return '';
  return value > 0 ? 'delta-up' : 'delta-down';
}

function ChangedCells({ batch }: { batch: ImportBatch }) {
  const changes = batch.validation.summary.changes;
  if (changes.cells.length === 0) return null;
  return (
    <details className="details">
      <summary>
        Değişen hücre örnekleri ({formatInteger(changes.cells.length)}
        {changes.cells_truncated ? '+' : ''})
      </summary>
      <div className="table-wrap table-scroll">
        <table className="table table-compact">
          <thead>
            <tr>
              <th>Veri</th>
              <th>Mağaza</th>
              <th>Ay</th>
              <th className="num">Önce</th>
              <th className="num">Sonra</th>
              <th className="num">Fark</th>
            </tr>
          </thead>
          <tbody>
            {changes.cells.map((cell, i) => (
              <tr key={i}>
                <td>{fileKindLabel(cell.kind)}</td>
                <td className="mono">{cell.store_id}</td>
                <td>{cell.month}</td>
                <td className="num">{formatInteger(cell.before)}</td>
                <td className="num">{formatInteger(cell.after)}</td>
                <td className={`num ${delta(cell.delta)}`}>{formatDelta(cell.delta)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </details>
  );
}

/** The distinct warnings of a batch, each once with how many times it was found. */
export function warningDigest(warnings: ValidationIssue[]): { message: string; count: number }[] {
  const byMessage = new Map<string, number>();
  for (const w of warnings) {
    if (w.code === 'issue_limit_reached') continue;
    byMessage.set(w.message, (byMessage.get(w.message) ?? 0) + Math.max(1, w.count ?? 1));
  }
  return [...byMessage].map(([message, count]) => ({ message, count }));
}

function BatchResult({
  batch,
  onActivate,
  onDiscard,
  busy,
}: {
  batch: ImportBatch;
  onActivate: () => void;
  onDiscard: () => void;
  busy: string | null;
}) {
  const { validation } = batch;
  const summary = validation.summary;
  const cross = summary.cross_checks;
  const canAct = batch.status === 'valid' || batch.status === 'invalid';
  const errors = issueTotal(validation.errors);
  const warnings = issueTotal(validation.warnings);
  return (
    <Card
      testId="import-result"
      title={
        <>
          Yükleme {shortId(batch.id)} <StatusBadge status={batch.status} labels={IMPORT_STATUS_LABELS} testId="import-status" />
        </>
      }
      subtitle={`${batch.year} · ${formatDateTime(batch.created_at)} · ${batch.files.frequency.original_name} + ${batch.files.pallet.original_name}`}
      actions={
        <>
          {batch.status === 'valid' && (
            <Button variant="primary" onClick={onActivate} busy={busy === 'activate'} testId="activate-import">
              Etkinleştir
            </Button>
          )}
          {canAct && (
            <Button variant="danger" onClick={onDiscard} busy={busy === 'discard'} testId="discard-import">
              Vazgeç
            </Button>
          )}
        </>
      }
    >
      {validation.valid ? (
        warnings.total > 0 && batch.status === 'valid' ? (
          <Notice tone="warning" title="Etkinleştirmeden önce uyarıları gözden geçirin" testId="import-warning-summary">
            <ul className="bullet-list warning-list">
              {warningDigest(validation.warnings).map((w) => (
                <li key={w.message}>
                  <strong>{w.message}</strong>
                  {w.count > 1 && <span className="muted"> ({formatInteger(w.count)} kayıt)</span>}
                </li>
              ))}
            </ul>
            Dosyaların yeri karışmışsa (frekans yerine palet) veya değerler beklenmedikse düzeltip yeniden yükleyin; uyarılar
            doğruysa etkinleştirebilirsiniz.
          </Notice>
        ) : (
          <Notice tone={warnings.total ? 'warning' : 'ok'} title="Dosyalar doğrulandı">
            {warnings.total
              ? `${formatInteger(warnings.total)} uyarı var.`
              : 'Hata veya uyarı yok; dosyalar etkinleştirilebilir.'}
          </Notice>
        )
      ) : (
        <Notice tone="error" title="Dosyalar doğrulanamadı" testId="import-invalid">
          {formatInteger(errors.total)} hata bulundu
          {errors.listed < errors.total ? ` (ilk ${formatInteger(errors.listed)} tanesi listeleniyor)` : ''}. Dosyaları
          düzeltip yeniden yükleyin; bu yükleme etkinleştirilemez.
        </Notice>
      )}
      <div className="stats">
        {validation.valid && (
          <>
            <Stat label="Mağaza" value={formatInteger(summary.store_count)} />
            <Stat label="Yıllık teslimat" value={formatInteger(summary.frequency.annual_total)} />
            <Stat label="Yıllık palet" value={formatInteger(summary.pallet.annual_total)} />
            <Stat
              label="Değişen hücre"
              value={formatInteger(summary.changes.frequency_changed_cells + summary.changes.pallet_changed_cells)}
              hint="etkin veriye göre"
            />
          </>
        )}
        <Stat label="Hata" value={formatInteger(errors.total)} tone={errors.total ? 'error' : undefined} />
        <Stat label="Uyarı" value={formatInteger(warnings.total)} tone={warnings.total ? 'warning' : undefined} />
      </div>
      {(!validation.valid || validation.errors.length > 0) && (
        <>
          <h3>Hatalar</h3>
          <IssueTable issues={validation.errors} tone="error" emptyText="Hata yok." testId="import-errors" />
        </>
      )}
      {validation.warnings.length > 0 && (
        <>
          <h3>Uyarılar</h3>
          <IssueTable issues={validation.warnings} tone="warning" emptyText="Uyarı yok." testId="import-warnings" />
        </>
      )}
      {/* Totals of files that failed validation would read as data: they are not shown. */}
      {validation.valid && summary.month_columns.length > 0 && (
        <div className="grid-wide">
          <div>
            <h3>Aylık toplamlar ve etkin veriye göre değişim</h3>
            <MonthlyTable batch={batch} />
          </div>
          <div>
            <h3>Çapraz kontroller</h3>
            <KeyValues
              items={[
                ['Palet var, teslimat yok (hücre)', formatInteger(cross.pallet_positive_frequency_zero)],
                ['Teslimat var, palet yok (hücre)', formatInteger(cross.frequency_positive_pallet_zero)],
                ['Teslimat sayısı paletten fazla (hücre)', formatInteger(cross.frequency_gt_pallet)],
                ['Tüm yıl sıfır olan mağaza', formatInteger(cross.all_year_zero_stores)],
              ]}
            />
            <h3>Değişim</h3>
            <KeyValues
              items={[
                ['Değişen teslimat hücresi', formatInteger(summary.changes.frequency_changed_cells)],
                ['Değişen palet hücresi', formatInteger(summary.changes.pallet_changed_cells)],
                ['Yıllık teslimat farkı', formatDelta(summary.changes.frequency_annual_delta)],
                ['Yıllık palet farkı', formatDelta(summary.changes.pallet_annual_delta)],
              ]}
            />
            <ChangedCells batch={batch} />
          </div>
        </div>
      )}
    </Card>
  );
}

export function DemandPage() {
  const { year, refreshReadiness } = useYear();
  const active = useAsync(() => api.activeDemand(year), [year]);
  const [batch, setBatch] = useState<ImportBatch | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [files, setFiles] = useState<{ frequency?: File; pallet?: File }>({});
  const action = useAction();

  const upload = async () => {
    if (!files.frequency || !files.pallet) return;
    setDone(null);
    const result = await action.run('upload', () => api.uploadDemand(year, files.frequency!, files.pallet!));
    if (result) setBatch(result);
  };

  const activate = async () => {
    if (!batch) return;
    const result = await action.run('activate', () => api.activateDemand(batch.id));
    if (result) {
      setDone(`${result.year} talep verisi etkinleştirildi: revizyon ${shortId(result.revision_id)}.`);
      active.setData(result);
      setFiles({});
      setBatch(await api.demandImport(batch.id).catch(() => ({ ...batch, status: 'activated' as const })));
      refreshReadiness();
    }
  };

  const discard = async () => {
    if (!batch) return;
    const result = await action.run('discard', () => api.discardDemand(batch.id));
    if (result) {
      setBatch(result);
      setFiles({});
      setDone('Yükleme bir kenara kondu; etkin veri değişmedi.');
    }
  };

  return (
    <div className="page">
      <PageHeader
        title="Talep verisi"
        description={`${year} yılı için mağaza bazında aylık teslimat frekansı ve palet talebi. Dosyalar çift olarak yüklenir, doğrulanır ve ayrıca etkinleştirilir.`}
      />
      <div className="grid-2">
        <ActiveDemandCard active={active.data} error={active.error} />
        <Card title="Şablonlar" subtitle="Yılın mağaza listesiyle doldurulmuş boş çalışma kitapları.">
          <div className="button-row">
            <a className="btn btn-secondary" href={demandTemplateUrl(year, 'frequency')} download data-testid="template-frequency">
              ↓ Frekans şablonu
            </a>
            <a className="btn btn-secondary" href={demandTemplateUrl(year, 'pallet')} download data-testid="template-pallet">
              ↓ Palet şablonu
            </a>
          </div>
          <p className="muted small">
            Şablonları doldurup aşağıdan birlikte yükleyin. Her dosya en fazla 10 MB olabilir ve .xlsx biçiminde olmalıdır.
          </p>
        </Card>
      </div>
      <Card title="Yeni talep dosyaları yükle" subtitle={`Hedef yıl: ${year}`}>
        <div className="form-grid">
          <Field label="Frekans dosyası (teslimat/ay)">
            <FileInput
              accept=".xlsx"
              file={files.frequency}
              testId="frequency-file"
              onChange={(file) => setFiles((f) => ({ ...f, frequency: file }))}
            />
          </Field>
          <Field label="Palet dosyası (palet/ay)">
            <FileInput
              accept=".xlsx"
              file={files.pallet}
              testId="pallet-file"
              onChange={(file) => setFiles((f) => ({ ...f, pallet: file }))}
            />
          </Field>
        </div>
        <div className="button-row">
          <Button
            variant="primary"
            onClick={upload}
            disabled={!files.frequency || !files.pallet}
            busy={action.busy === 'upload'}
            testId="upload-demand"
          >
            Yükle ve doğrula
          </Button>
        </div>
        <ErrorNotice error={action.error} />
        {done && (
          <Notice tone="ok" testId="action-done">
            {done}
          </Notice>
        )}
      </Card>
      {batch && <BatchResult batch={batch} onActivate={activate} onDiscard={discard} busy={action.busy} />}
    </div>
  );
}
