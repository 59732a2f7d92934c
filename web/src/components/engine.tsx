import { api } from '../api/client';
import type { OsrmRuntimeStatus } from '../api/types';
import { useAsync } from '../hooks';
import { Notice } from './ui';

/**
 * An OSRM service answers at the engine address, but it is not the engine
 * this application manages: a connection test passes, yet matrix jobs are
 * refused until the managed engine runs.
 */
export function isUnmanagedEngine(status: Pick<OsrmRuntimeStatus, 'service' | 'container'> | undefined): boolean {
  if (!status) return false;
  return status.service.healthy && !(status.container.running && status.container.managed !== false);
}

export function UnmanagedEngineText() {
  return (
    <>
      Bu adreste yanıt veren bir OSRM servisi var, ancak uygulamanın yönettiği rota motoru değil. Matris hesapları yalnız
      yönetilen motorla yapılır: <a href="#/rota-motoru">Yerel rota motoru</a> sayfasında yol verisini hazırlayıp motoru
      “Başlat” ile çalıştırın.
    </>
  );
}

/**
 * Said after a passed engine test when the engine that answered is not the
 * managed one (reads the engine status once the test passed).
 */
export function UnmanagedEngineNote({ testPassed }: { testPassed: boolean }) {
  const status = useAsync(() => (testPassed ? api.osrmStatus() : Promise.resolve(undefined)), [testPassed]);
  if (!testPassed || !isUnmanagedEngine(status.data)) return null;
  return (
    <Notice tone="warning" title="Matris işleri yönetilen motoru gerektirir" testId="unmanaged-engine">
      <UnmanagedEngineText />
    </Notice>
  );
}
