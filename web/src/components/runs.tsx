import type { RunPublic } from '../api/types';
import { MODE_LABELS, RUN_STATUS_LABELS, STAGE_LABELS, formatDateTime, isRunActive } from '../format';
import { labelOf } from '../labels';
import { Button, EmptyRow, ProgressBar, ShortId, StatusBadge } from './ui';

export function runName(run: RunPublic): string {
  return run.scenario.name?.trim() || `${run.scenario.year} ${labelOf(run.scenario.mode, MODE_LABELS)}`;
}

/** A table of runs; each row leads to the run's details. */
export function RunsTable({
  runs,
  emptyText,
  testId,
  onCancel,
}: {
  runs: RunPublic[];
  emptyText: string;
  testId?: string;
  onCancel?: (run: RunPublic) => void;
}) {
  const columns = onCancel ? 8 : 7;
  return (
    <div className="table-wrap">
      <table className="table table-hover" data-testid={testId}>
        <thead>
          <tr>
            <th style={{ width: '14%' }}>Kimlik</th>
            <th>Ad</th>
            <th style={{ width: '17%' }}>Aşama</th>
            <th style={{ width: '6%' }} className="num">
              Yıl
            </th>
            <th style={{ width: '12%' }}>Durum</th>
            <th style={{ width: '17%' }}>İlerleme / bitiş</th>
            <th style={{ width: '16%' }}>Oluşturulma</th>
            {onCancel && <th style={{ width: '8%' }} />}
          </tr>
        </thead>
        <tbody>
          {runs.length === 0 && <EmptyRow columns={columns} text={emptyText} />}
          {runs.map((run) => (
            <tr key={run.id} data-testid="run-row" data-run-id={run.id}>
              <td>
                <ShortId id={run.id} href={`#/calismalar/${run.id}`} />
              </td>
              <td>
                <a href={`#/calismalar/${run.id}`}>{runName(run)}</a>
              </td>
              <td>{labelOf(run.scenario.stage, STAGE_LABELS)}</td>
              <td className="num">{run.scenario.year}</td>
              <td>
                <StatusBadge status={run.status} labels={RUN_STATUS_LABELS} />
              </td>
              <td>
                {isRunActive(run.status) ? (
                  <ProgressBar percent={run.progress.percent} />
                ) : (
                  <span className="muted">{formatDateTime(run.completed_at)}</span>
                )}
              </td>
              <td>{formatDateTime(run.created_at)}</td>
              {onCancel && (
                <td>
                  {(run.status === 'queued' || run.status === 'running') && !run.cancel_requested && (
                    <Button variant="danger" onClick={() => onCancel(run)}>
                      İptal
                    </Button>
                  )}
                </td>
              )}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
