import { api, isUnavailable } from '../api/client';
import { Badge, Card, EmptyRow, ErrorNotice, Notice, PageHeader } from '../components/ui';
import { formatDateTime, formatInteger, formatNumber, shortId } from '../format';
import { useAsync } from '../hooks';
import { useYear } from '../year';

/** Fleet planning: announced here; its scenarios arrive with a later version of the service. */
export function FleetPage() {
  const { year } = useYear();
  const config = useAsync(() => api.fleetConfig(), []);
  const sources = useAsync(() => api.fleetSources(year), [year]);
  const available = Boolean(config.data) && !isUnavailable(config.error);
  return (
    <div className="page" id="filo-planlama" data-testid="filo-planlama">
      <PageHeader
        title="Filo planlama"
        description="Her aktarma merkezi için gece vardiyası görevleri, çalışma günleri ve araç sayısı; çalışma süresi kurallarına göre."
      />
      {!available && (
        <Notice tone="info" title="Filo planlama yakında" testId="fleet-coming">
          Filo planlama bu sürümde henüz kullanılamıyor; bir sonraki sürümle gelecek. Başarılı bir Stage 2 rota çalışması
          ve operasyon parametreleri çalışma kitabı ile merkez başına vardiya, iş günü ve araç planı hazırlanacak.
        </Notice>
      )}
      <Card title="Nasıl çalışacak">
        <ol className="steps simple">
          <li>Kaynak olarak başarılı bir Stage 2 rota çalışması seçilir.</li>
          <li>Operasyon parametreleri şablonu indirilir, doldurulur, yüklenir ve etkinleştirilir.</li>
          <li>Senaryo önizlenir: kesin (HARD) ve esnek (SOFT) kurallar, tahmini araç ihtiyacı.</li>
          <li>Çalışma sonucunda filo çizelgesi, özet ve yönetim raporu indirilir.</li>
        </ol>
      </Card>
      {available && config.data && (
        <Card title="Kurallar">
          <ul className="bullet-list">
            {[...config.data.hard_rules, ...config.data.soft_policies].map((rule, i) => (
              <li key={i}>{rule}</li>
            ))}
          </ul>
        </Card>
      )}
      {available && (
        <Card title={`${year} için filo kaynakları`} subtitle={sources.data?.message}>
          <ErrorNotice error={sources.error} feature="Filo planlama" />
          <div className="table-wrap">
            <table className="table">
              <thead>
                <tr>
                  <th>Çalışma</th>
                  <th>Ay</th>
                  <th className="num">Merkez</th>
                  <th className="num">Rota</th>
                  <th className="num">Toplam km</th>
                  <th>Durum</th>
                  <th>Oluşturulma</th>
                </tr>
              </thead>
              <tbody>
                {sources.data?.sources.length === 0 && <EmptyRow columns={7} text="Uygun Stage 2 kaynağı yok." />}
                {sources.data?.sources.map((s) => (
                  <tr key={s.id}>
                    <td>
                      <a href={`#/calismalar/${s.id}`}>{s.name || shortId(s.id)}</a>
                    </td>
                    <td>{s.month}</td>
                    <td className="num">{formatInteger(s.depot_count)}</td>
                    <td className="num">{formatInteger(s.route_count)}</td>
                    <td className="num">{formatNumber(s.total_distance_km, 1)}</td>
                    <td>{s.eligible ? <Badge tone="ok">Uygun</Badge> : <Badge tone="warning">{s.message}</Badge>}</td>
                    <td>{formatDateTime(s.created_at)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </Card>
      )}
    </div>
  );
}
