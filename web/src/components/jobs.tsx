import { Button } from './ui';

export type JobAction = 'cancel' | 'resume' | 'retry';

/** Background jobs (matrix computations, road-data builds) waiting or working. */
export const ACTIVE_JOB_STATUSES = new Set(['queued', 'running', 'cancelling']);

/** Stop, resume and retry buttons of a background job, as its status allows. */
export function JobControls({
  status,
  busy,
  onAction,
  stopLabel,
}: {
  status: string;
  busy: boolean;
  onAction: (action: JobAction) => void;
  stopLabel: string;
}) {
  return (
    <>
      {ACTIVE_JOB_STATUSES.has(status) && status !== 'cancelling' && (
        <Button onClick={() => onAction('cancel')} busy={busy}>
          {stopLabel}
        </Button>
      )}
      {status === 'paused' && (
        <Button onClick={() => onAction('resume')} busy={busy}>
          Sürdür
        </Button>
      )}
      {(status === 'failed' || status === 'cancelled') && (
        <Button onClick={() => onAction('retry')} busy={busy}>
          Yeniden dene
        </Button>
      )}
    </>
  );
}
