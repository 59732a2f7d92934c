// Whether the service answers. The client reports every request's outcome
// here; while a request cannot connect, the service is probed until it
// answers again, and every live view then reads its data again.

type Listener = () => void;

export interface ConnectionState {
  /** false from the first request that could not connect until the service answers again. */
  online: boolean;
  /** Counts the reconnections: a view that depends on it reloads after each. */
  epoch: number;
  /** When the service last answered (ms since the epoch), or null. */
  lastAnswerAt: number | null;
}

const PROBE_MS = 2000;

let state: ConnectionState = { online: true, epoch: 0, lastAnswerAt: null };
const listeners = new Set<Listener>();
let probeTimer: ReturnType<typeof setTimeout> | null = null;
let probe: (() => Promise<unknown>) | null = null;

function publish(next: ConnectionState) {
  state = next;
  for (const listener of listeners) listener();
}

export function connectionState(): ConnectionState {
  return state;
}

export function subscribeConnection(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The request used to probe the service while it is unreachable. */
export function setConnectionProbe(request: () => Promise<unknown>): void {
  probe = request;
}

function scheduleProbe() {
  if (probeTimer !== null || !probe) return;
  probeTimer = setTimeout(() => {
    probeTimer = null;
    if (state.online || !probe) return;
    // The probe's own outcome is reported by the client like any request.
    probe().catch(() => undefined).finally(() => {
      if (!state.online) scheduleProbe();
    });
  }, PROBE_MS);
}

/** A request got an answer (of any status): the service is up. */
export function reportAnswer(): void {
  const now = Date.now();
  if (state.online) {
    state = { ...state, lastAnswerAt: now };
    return;
  }
  if (probeTimer !== null) {
    clearTimeout(probeTimer);
    probeTimer = null;
  }
  publish({ online: true, epoch: state.epoch + 1, lastAnswerAt: now });
}

/** A request could not connect. */
export function reportUnreachable(): void {
  if (state.online) publish({ ...state, online: false });
  scheduleProbe();
}

/** For tests: back to the first state. */
export function resetConnection(): void {
  if (probeTimer !== null) clearTimeout(probeTimer);
  probeTimer = null;
  state = { online: true, epoch: 0, lastAnswerAt: null };
  for (const listener of listeners) listener();
}
