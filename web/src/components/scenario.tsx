import { useState } from 'react';
import { api } from '../api/client';
import type { RunStage, ScenarioPreview, ScenarioRequest } from '../api/types';
import { isRunActive } from '../format';
import { navigate, useAction, useAsync } from '../hooks';

/** Preview and submission of a scenario; a submitted run opens its own page. */
export function useScenario(build: () => ScenarioRequest) {
  const [preview, setPreview] = useState<ScenarioPreview | null>(null);
  const action = useAction();
  const doPreview = async () => {
    const result = await action.run('preview', () => api.previewScenario(build()));
    if (result) setPreview(result);
  };
  const submit = async () => {
    const run = await action.run('submit', () => api.submitRun(build()));
    if (run) navigate(`/calismalar/${run.id}`);
  };
  return { preview, setPreview, doPreview, submit, busy: action.busy, error: action.error };
}

/** The latest runs of one stage and year, followed while any run is active. */
export function useStageRuns(stage: RunStage, year: number, count = 8) {
  const runs = useAsync(() => api.runs({ limit: 100 }), [], (data) =>
    data?.runs.some((r) => isRunActive(r.status)) ? 3000 : null,
  );
  return (runs.data?.runs ?? []).filter((r) => r.scenario.stage === stage && r.scenario.year === year).slice(0, count);
}
