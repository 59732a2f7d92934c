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
  Stat,
  StatusBadge,
  UnavailablePage,
} from '../components/ui';
import { IMPORT_STATUS_LABELS, formatDateTime, formatInteger, shortId } from '../format';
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

function NetworkBatch({ batch, onActivate, onDiscard, busy }: { batch: NetworkImportBatch; onActivate: () => void; onDiscard: () => void; busy: string | null }) {
  const { validation } = batch;
  const s = validation.summary;
  return (
    <Card
      title={
        <>
          Ağ yüklemesi {shortId(batch.id)} <StatusBadge status={batch.status} labels={IMPORT_STATUS_LABELS} />
        </>
      }
      subtitle={`${batch.year}${batch.base_year ? ` · karşılaştırma yılı ${batch.base_year}` : ''} · ${batch.file.original_name}`}
      actions={
        <>
          {batch.status === 'valid' && (
            <Button variant="primary" onClick={onActivate} busy={busy === 'activate'}>
              Etkinleştir
            </Button>
          )}
          {(batch.status === 'valid' || batch.status === 'invalid') && (
            <Button variant="danger" onClick={onDiscard} busy={busy === 'discard'}>
              Vazgeç
            </Button>
          )}
        </>
      }
    >
      <div className="stats">
        <Stat label="Mağaza" value={formatInteger(s.store_count)} hint={`${formatInteger(s.active_store_count)} aktif`} />
        <Stat label="İlçe" value={formatInteger(s.district_count)} hint={`${formatInteger(s.candidate_district_count)} aday`} />
        <Stat label="Sabit merkez" value={formatInteger(s.fixed_district_count)} />
        <Stat label="Hata" value={formatInteger(issueTotal(validation.errors).total)} tone={validation.errors.length ? 'error' : undefined} />
        <Stat label="Uyarı" value={formatInteger(issueTotal(validation.warnings).total)} tone={validation.warnings.length ? 'warning' : undefined} />
      </div>
      <h3>Hatalar</h3>
      <IssueTable issues={validation.errors} tone="error" emptyText="Hata yok." />
      <h3>Uyarılar</h3>
      <IssueTable issues={validation.warnings} tone="warning" emptyText="Uyarı yok." />
      <h3>Karşılaştırma</h3>
      <DiffTable stores={s.stores} districts={s.districts} />
    </Card>
  );
}

export function NetworkPage() {
  const { year, refreshReadiness } = useYear();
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
      active.setData(result);
      setBatch({ ...batch, status: 'activated' });
      refreshReadiness();
    }
  };
  const discard = async () => {
    if (!batch) return;
    const result = await action.run('discard', () => api.discardNetwork(batch.id));
    if (result) setBatch(result);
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
                  ['Durum', a.status === 'active' ? <Badge tone="ok">Yönetilen revizyon</Badge> : a.status === 'legacy' ? <Badge tone="info">Proje Data klasörü</Badge> : <Badge tone="error">Yok</Badge>],
                  ['Mağaza', formatInteger(a.store_count)],
                  ['İlçe', formatInteger(a.district_count)],
                  ['Revizyon', <span className="mono small break">{a.revision_id ?? '–'}</span>],
                  ['Ağ özeti', <span className="mono small">{a.network_hash ? `${a.network_hash.slice(0, 16)}…` : '–'}</span>],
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
              <FileInput accept=".xlsx" file={file} onChange={setFile} />
            </Field>
          </div>
          <div className="button-row">
            <a className="btn btn-secondary" href={networkTemplateUrl(year, parsedBase)} download>
              ↓ Ağ şablonu
            </a>
            <Button variant="primary" onClick={upload} disabled={!file} busy={action.busy === 'upload'}>
              Yükle ve doğrula
            </Button>
          </div>
          <ErrorNotice error={action.error} feature={FEATURE} />
          {done && <Notice tone="ok">{done}</Notice>}
        </Card>
      </div>
      {batch && <NetworkBatch batch={batch} onActivate={activate} onDiscard={discard} busy={action.busy} />}
    </div>
  );
}
