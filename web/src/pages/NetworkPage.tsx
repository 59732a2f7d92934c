import { useState } from 'react';
import { api, isUnavailable, networkTemplateUrl } from '../api/client';
import type { NetworkEntityDiff, NetworkImportBatch } from '../api/types';
import {
  Badge,
  Button,
  Card,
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
  UnavailablePage,
} from '../components/ui';
import { IMPORT_STATUS_LABELS, formatDateTime, formatInteger, shortId } from '../format';
import type { YearReadiness } from '../api/types';
import { useAction, useAsync } from '../hooks';
import { useYear } from '../year';
import { ActiveFilesTable } from './DemandPage';

const TITLE = 'Ağ ana verisi';
const DESCRIPTION =
  'Mağaza ve aday ilçe ana verisi: koordinatlar, aday ve sabit merkez işaretleri.';
const FEATURE = 'Ağ ana verisi yükleme ve etkinleştirme';

function DiffTable({ stores, districts }: { stores: NetworkEntityDiff; districts: NetworkEntityDiff }) {
  const rows: [string, keyof NetworkEntityDiff][] = [
    ['Eklenen', 'added'],
    ['Çıkarılan', 'removed'],
    ['Koordinatı değişen', 'coordinate_changed'],
    ['Bilgisi değişen', 'metadata_changed'],
    ['Değişmeyen', 'unchanged'],
  ];
  return (
    <div className="table-wrap">
      <table className="table table-compact">
        <thead>
          <tr>
            <th>Değişim</th>
            <th className="num">Mağaza</th>
            <th className="num">İlçe</th>
          </tr>
        </thead>
        <tbody>
          {rows.map(([label, key]) => (
            <tr key={key}>
              <td>{label}</td>
              <td className="num">{formatInteger(stores[key])}</td>
              <td className="num">{formatInteger(districts[key])}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

const MATRIX_KEYS = new Set([
  'district_store_matrix',
  'store_store_matrix',
  'store_district_matrix',
  'district_store_duration',
  'store_store_duration',
  'store_district_duration',
]);

/**
 * A new network revision unbinds the year's matrices (they are bound to the
 * network they were computed for): when matrices are in use now, activating
 * makes Stage 1 and Stage 2 wait for new ones.
 */
export function activationUnbindsMatrices(readiness: YearReadiness | undefined): boolean {
  if (!readiness) return false;
  return readiness.checks.some((c) => MATRIX_KEYS.has(c.key) && c.status !== 'error');
}

function NetworkBatch({
  batch,
  onActivate,
  onDiscard,
  busy,
  unbindsMatrices,
}: {
  batch: NetworkImportBatch;
  onActivate: () => void;
  onDiscard: () => void;
  busy: string | null;
  unbindsMatrices: boolean;
}) {
  const { validation } = batch;
  const s = validation.summary;
  const [confirming, setConfirming] = useState(false);
  const activate = () => {
    if (unbindsMatrices && !confirming) setConfirming(true);
    else {
      setConfirming(false);
      onActivate();
    }
  };
  return (
    <Card
      title={
        <>
          Ağ yüklemesi {shortId(batch.id)} <StatusBadge status={batch.status} labels={IMPORT_STATUS_LABELS} testId="network-import-status" />
        </>
      }
      subtitle={`${batch.year}${batch.base_year ? ` · karşılaştırma yılı ${batch.base_year}` : ''} · ${batch.file.original_name}`}
      actions={
        <>
          {batch.status === 'valid' && !confirming && (
            <Button variant="primary" onClick={activate} busy={busy === 'activate'} testId="activate-network">
              Etkinleştir
            </Button>
          )}
          {(batch.status === 'valid' || batch.status === 'invalid') && (
            <Button variant="danger" onClick={onDiscard} busy={busy === 'discard'} testId="discard-network">
              Vazgeç
            </Button>
          )}
        </>
      }
    >
      {batch.status === 'valid' && unbindsMatrices && (
        <Notice tone="warning" title="Bu ağ etkinleştirilirse matrisler yeniden hesaplanmalı" testId="network-unbinds-matrices">
          Yılın şu an kullanılan mesafe ve süre matrisleri mevcut ağa bağlıdır. Yeni ağ etkinleştirildiğinde bu matrisler
          onunla eşleşmez ve yıl, matrisler <a href="#/matrisler">Matrisler</a> sayfasında yeni ağ için hesaplanıp
          etkinleştirilene kadar Stage 1 ve Stage 2 için hazır olmaz.
          {confirming && (
            <div className="button-row confirm-panel">
              <Button variant="primary" onClick={activate} busy={busy === 'activate'} testId="confirm-activate-network">
                Evet, ağı etkinleştir
              </Button>
              <Button onClick={() => setConfirming(false)}>Vazgeç</Button>
            </div>
          )}
        </Notice>
      )}
      <div className="stats">
        {validation.valid && (
          <>
            <Stat label="Mağaza" value={formatInteger(s.store_count)} hint={`${formatInteger(s.active_store_count)} aktif`} />
            <Stat label="İlçe" value={formatInteger(s.district_count)} hint={`${formatInteger(s.candidate_district_count)} aday`} />
            <Stat label="Sabit merkez" value={formatInteger(s.fixed_district_count)} />
          </>
        )}
        <Stat label="Hata" value={formatInteger(issueTotal(validation.errors).total)} tone={validation.errors.length ? 'error' : undefined} />
        <Stat label="Uyarı" value={formatInteger(issueTotal(validation.warnings).total)} tone={validation.warnings.length ? 'warning' : undefined} />
      </div>
      <h3>Hatalar</h3>
      <IssueTable issues={validation.errors} tone="error" emptyText="Hata yok." />
      <h3>Uyarılar</h3>
      <IssueTable issues={validation.warnings} tone="warning" emptyText="Uyarı yok." />
      {validation.valid && (
        <>
          <h3>Karşılaştırma</h3>
          <DiffTable stores={s.stores} districts={s.districts} />
        </>
      )}
    </Card>
  );
}

export function NetworkPage() {
  const { year, readiness, refreshReadiness } = useYear();
  const active = useAsync(() => api.activeNetwork(year), [year]);
  const [file, setFile] = useState<File | undefined>();
  const [baseYear, setBaseYear] = useState<string>('');
  const [batch, setBatch] = useState<NetworkImportBatch | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const action = useAction();

  if (isUnavailable(active.error)) return <UnavailablePage title={TITLE} description={DESCRIPTION} feature={FEATURE} />;

  const parsedBase = /^\d{4}$/.test(baseYear) ? Number(baseYear) : null;
  const upload = async () => {
    if (!file) return;
    setDone(null);
    const result = await action.run('upload', () => api.uploadNetwork(year, file, parsedBase));
    if (result) setBatch(result);
  };
  const activate = async () => {
    if (!batch) return;
    const result = await action.run('activate', () => api.activateNetwork(batch.id));
    if (result) {
      setDone(`${result.year} ağ ana verisi etkinleştirildi.`);
      setFile(undefined);
      active.setData(result);
      refreshReadiness();
      setBatch(await api.networkImport(batch.id).catch(() => ({ ...batch, status: 'activated' as const })));
    }
  };
  const discard = async () => {
    if (!batch) return;
    const result = await action.run('discard', () => api.discardNetwork(batch.id));
    if (result) {
      setBatch(result);
      setFile(undefined);
    }
  };

  const a = active.data;
  return (
    <div className="page">
      <PageHeader title={TITLE} description={DESCRIPTION} />
      <div className="grid-2">
        <Card title="Etkin ağ">
          <ErrorNotice error={active.error} feature={FEATURE} />
          {!a && !active.error && <Loading />}
          {a && (
            <>
              <KeyValues
                items={[
                  ['Durum', a.status === 'active' ? <Badge tone="ok" testId="active-network-status">Yönetilen revizyon</Badge> : a.status === 'legacy' ? <Badge tone="info" testId="active-network-status">Proje Data klasörü (eski düzen)</Badge> : <Badge tone="error" testId="active-network-status">Yok</Badge>],
                  ['Mağaza', formatInteger(a.store_count)],
                  ['İlçe', formatInteger(a.district_count)],
                  ['Revizyon', <ShortId id={a.revision_id} testId="active-network-revision" />],
                  ['Ağ özeti', <ShortId id={a.network_hash} />],
                  ['Etkinleştirme', formatDateTime(a.activated_at)],
                ]}
              />
              <ActiveFilesTable files={a.files} />
            </>
          )}
        </Card>
        <Card title="Şablon ve yükleme">
          <div className="form-grid">
            <Field label="Karşılaştırma yılı (isteğe bağlı)" hint="Şablonu bu yılın ağıyla doldurur ve yüklemeyi onunla karşılaştırır.">
              <input type="text" inputMode="numeric" placeholder="örn. 2025" value={baseYear} onChange={(e) => setBaseYear(e.target.value.trim())} />
            </Field>
            <Field label="Ağ çalışma kitabı (.xlsx)">
              <FileInput accept=".xlsx" file={file} onChange={setFile} testId="network-file" />
            </Field>
          </div>
          <div className="button-row">
            <a className="btn btn-secondary" href={networkTemplateUrl(year, parsedBase)} download>
              ↓ Ağ şablonu
            </a>
            <Button variant="primary" onClick={upload} disabled={!file} busy={action.busy === 'upload'} testId="upload-network">
              Yükle ve doğrula
            </Button>
          </div>
          <ErrorNotice error={action.error} feature={FEATURE} />
          {done && (
            <Notice tone="ok" testId="network-action-done">
              {done}
            </Notice>
          )}
        </Card>
      </div>
      {batch && (
        <NetworkBatch
          key={batch.id}
          batch={batch}
          onActivate={activate}
          onDiscard={discard}
          busy={action.busy}
          unbindsMatrices={activationUnbindsMatrices(readiness)}
        />
      )}
    </div>
  );
}
