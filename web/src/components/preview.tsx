import type { Json, ScenarioPreview } from '../api/types';
import { PLAIN_METRICS, formatNumber, maskPath } from '../format';
import { metricLabel, valueLabel } from '../labels';
import { Badge, Card, Notice } from './ui';

function parameterValue(value: Json, key: string): string {
  if (value === null) return '–';
  if (PLAIN_METRICS.has(key)) return String(value);
  if (typeof value === 'number') return formatNumber(value, Number.isInteger(value) ? 0 : undefined);
  if (typeof value === 'boolean') return value ? 'Evet' : 'Hayır';
  if (typeof value === 'string') return valueLabel(value);
  return String(value);
}

/** What the service will really do with a scenario: validity, parameters, constraints, inputs. */
export function PreviewPanel({ preview, shownParameters }: { preview: ScenarioPreview; shownParameters: string[] }) {
  const runnable = preview.valid && preview.executable;
  return (
    <Card
      testId="scenario-preview"
      title={
        <>
          Önizleme{' '}
          {runnable ? <Badge tone="ok">Çalıştırılabilir</Badge> : <Badge tone="error">Çalıştırılamaz</Badge>}
        </>
      }
    >
      <Notice tone={runnable ? 'ok' : 'error'} testId="preview-message">
        {preview.message}
      </Notice>
      <div className="grid-2 tight">
        <div>
          <h3>Uygulanacak parametreler</h3>
          <table className="table table-compact">
            <tbody>
              {shownParameters
                .filter((key) => key in preview.effective_parameters)
                .map((key) => (
                  <tr key={key}>
                    <td>{metricLabel(key)}</td>
                    <td className="num">{parameterValue(preview.effective_parameters[key] ?? null, key)}</td>
                  </tr>
                ))}
            </tbody>
          </table>
        </div>
        <div>
          <h3>Kısıtlar</h3>
          <ul className="bullet-list" data-testid="preview-constraints">
            {preview.constraints.map((c, i) => (
              <li key={i}>{c}</li>
            ))}
          </ul>
          {preview.warnings.length > 0 && (
            <>
              <h3>Uyarılar</h3>
              <ul className="bullet-list warning-list">
                {preview.warnings.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            </>
          )}
        </div>
      </div>
      {preview.input_files.length > 0 && (
        <details className="details">
          <summary>Okunacak girdi dosyaları ({preview.input_files.length})</summary>
          <ul className="file-list">
            {preview.input_files.map((f) => (
              <li key={f} className="mono small break" title="Çalışma bu dosyanın bir kopyasıyla yapılır.">
                {maskPath(f)}
              </li>
            ))}
          </ul>
        </details>
      )}
    </Card>
  );
}
