// Answers in the shape of routes that other parts of the service are still
// building (network, matrices, routing engine, Stage 2 sources, fleet), so
// that tools/screenshots.mjs --upcoming can show how those pages look with
// data. Used for visual review only; the browser tests never use them.

const now = '2026-12-15T09:00:00+00:00';
const hex = (c) => c.repeat(32);
const sha = (c) => c.repeat(64);

function matrixJob(id, status, processed, total) {
  return {
    id: hex(id),
    year: 2026,
    status,
    provider: 'osrm',
    network_status: 'active',
    network_revision_id: hex('a'),
    network_hash: sha('b'),
    store_count: 1500,
    district_count: 973,
    store_order_hash: sha('c'),
    district_order_hash: sha('d'),
    coordinate_hash: sha('e'),
    matrix_revision_id: hex('f'),
    created_at: '2026-12-15T07:30:00+00:00',
    updated_at: now,
    started_at: '2026-12-15T07:31:00+00:00',
    completed_at: status === 'running' ? null : '2026-12-15T08:10:00+00:00',
    activated_at: status === 'active' ? '2026-12-15T08:12:00+00:00' : null,
    config: { base_url: 'http://127.0.0.1:5000', profile: 'driving', block_size: 40, timeout_seconds: 180, retry_limit: 2, source: 'calculated' },
    progress: {
      phase: status === 'running' ? 'calculating_ds' : 'completed',
      processed_blocks: processed,
      total_blocks: total,
      processed_cells: processed * 1600,
      total_cells: total * 1600,
      percent: Math.round((processed / total) * 100),
      message: status === 'running' ? 'İlçe → mağaza blokları hesaplanıyor.' : 'Matris tamamlandı.',
    },
    quality: { valid: status !== 'running' },
    error: null,
    cancel_requested: false,
  };
}

const part = (rows, cols, max) => ({ shape: [rows, cols], finite: true, nonnegative: true, min_value: 0, max_value: max });

export const UPCOMING = {
  '/api/network/active/2026': {
    year: 2026, status: 'active', revision_id: hex('a'), activated_at: '2026-12-14T15:20:00+00:00', source_import_id: hex('9'),
    network_hash: sha('b'), store_count: 1500, district_count: 973,
    files: {
      store_master: { filename: 'store_master.csv', size_bytes: 182_344, sha256: sha('1') },
      district_master: { filename: 'district_master.csv', size_bytes: 64_120, sha256: sha('2') },
    },
  },
  '/api/matrices/active/2026': {
    year: 2026, status: 'active', revision_id: hex('f'), activated_at: '2026-12-15T08:12:00+00:00', source_job_id: hex('7'),
    provider: 'osrm', network_revision_id: hex('a'), network_hash: sha('b'), store_count: 1500, district_count: 973,
    files: { ss_distance: { filename: 'ss_distance_km.npy', size_bytes: 18_000_128, sha256: sha('3') } },
    quality: {
      valid: true,
      ss_distance: part(1500, 1500, 1712.4), ss_duration: part(1500, 1500, 76_410),
      ds_distance: part(973, 1500, 1698.2), ds_duration: part(973, 1500, 75_880),
      sd_distance: part(1500, 973, 1701.9), sd_duration: part(1500, 973, 76_002),
      unreachable_count: 0, error_samples: [],
    },
    message: 'Etkin matris etkin ağ revizyonuyla eşleşiyor.',
  },
  '/api/matrices/jobs?year=2026': {
    jobs: [matrixJob('8', 'running', 212, 640), matrixJob('7', 'active', 640, 640)],
    message: '2 matris işi listelendi.',
  },
  '/api/matrices/providers': {
    providers: [
      { id: 'osrm', label: 'Yerel OSRM', enabled: true, reason: 'Bu bilgisayardaki OSRM distance+duration table servisi kullanılabilir.', default_base_url: 'http://127.0.0.1:5000' },
      { id: 'google', label: 'Google Maps', enabled: false, reason: 'Bulk sonuçların kalıcı saklanması için uygun Google lisansı ve API yapılandırması doğrulanmadığından etkin değildir.' },
    ],
  },
  '/api/matrices/preview/2026': {
    year: 2026, network_status: 'active', store_count: 1500, district_count: 973, candidate_district_count: 973,
    ss_shape: { rows: 1500, columns: 1500 }, ds_shape: { rows: 973, columns: 1500 }, sd_shape: { rows: 1500, columns: 973 },
    block_size: 40, ss_blocks: 1444, ds_blocks: 950, sd_blocks: 950, total_blocks: 3344, total_cells: 5_169_000, estimated_requests: 3344,
  },
  '/api/osrm/status': {
    ready: false, base_url: 'http://127.0.0.1:5000', checked_at: now,
    docker_cli: { available: true, version: '27.3.1', message: 'Docker CLI bulundu.' },
    docker_daemon: { available: true, running: true, version: '27.3.1', message: 'Docker daemon hazır.' },
    docker_desktop: { available: true, running: true, message: 'Docker Desktop kurulu ve daemon hazır.' },
    image: { configured_reference: 'ghcr.io/project-osrm/osrm-backend:v5.27.1', available_locally: true, repo_digests: [] },
    dataset: { production_ready: false, message: 'Doğrulanmış yönetilen OSRM dataset yok.' },
    container: { inspected: true, exists: false, managed: false, running: false, name: 'velotrasan-osrm', message: 'Konteyner yok.' },
    service: { reachable: false, healthy: false, message: 'Yerel OSRM servisine ulaşılamadı.' },
    workspace: {
      runtime_root: '%LOCALAPPDATA%\\Velotrasan', osrm_root: '%LOCALAPPDATA%\\Velotrasan\\osrm',
      locations: [
        { key: 'source', label: 'Kaynak Türkiye PBF', kind: 'file', logical_path: '%VELOTRASAN_OSRM%\\turkey\\turkey-latest.osm.pbf', display_path: '%LOCALAPPDATA%\\Velotrasan\\osrm\\turkey\\turkey-latest.osm.pbf', exists: true, file_count: 1, size_bytes: 612_000_000, status: 'ready', openable: true, message: '' },
        { key: 'working', label: 'Geçici OSRM hazırlık alanı', kind: 'directory', logical_path: '%VELOTRASAN_OSRM%\\managed\\.staging', display_path: '%LOCALAPPDATA%\\Velotrasan\\osrm\\managed\\.staging', exists: true, file_count: 4, size_bytes: 1_850_000_000, status: 'working', openable: true, message: '' },
        { key: 'revisions', label: 'Doğrulanmış yol verisi revizyonları', kind: 'directory', logical_path: '%VELOTRASAN_OSRM%\\managed\\revisions', display_path: '%LOCALAPPDATA%\\Velotrasan\\osrm\\managed\\revisions', exists: false, file_count: 0, status: 'missing', openable: true, message: '' },
        { key: 'matrices', label: 'Mesafe ve süre matrisi kataloğu', kind: 'directory', logical_path: '%VELOTRASAN_DATA%\\matrices', display_path: '%LOCALAPPDATA%\\Velotrasan\\matrices', exists: true, file_count: 16, size_bytes: 96_000_000, status: 'ready', openable: true, message: '' },
      ],
      storage: { available_bytes: 120_000_000_000, required_bytes_estimate: 8_589_934_592, sufficient: true, message: 'Tahmini boş alan yeterli. Gerçek gereksinim PBF içeriği ve OSRM sürümüne göre değişebilir.' },
      workflow: [
        { id: 'source', label: 'PBF kaynağını yerleştir', state: 'complete', detail: 'turkey-latest.osm.pbf bulundu.' },
        { id: 'docker', label: "Docker Desktop'ı hazırla", state: 'complete', detail: 'Docker daemon hazır.' },
        { id: 'prepare', label: 'Yol verisini hazırla', state: 'current', detail: 'OSRM partition çalışıyor.' },
        { id: 'service', label: 'Rota servisini başlat ve test et', state: 'pending', detail: 'Doğrulanmış revizyon salt okunur bağlanır ve loopback bağlantısı test edilir.' },
        { id: 'matrix', label: 'Altı matrisi üret ve etkinleştir', state: 'pending', detail: 'SS, DS ve SD yönleri için mesafe ile süre dosyaları matris kataloğuna yazılır.' },
      ],
      docker_purpose: 'Docker yalnız yeni veya güncellenmiş karayolu matrisleri üretileceğinde PBF\'yi OSRM yol verisine çevirmek ve yerel rota servisini çalıştırmak için gerekir.',
      docker_input_path: '/data/turkey-latest.osm.pbf', docker_output_path: '/data/turkey-latest.osrm*', copy_policy: [], never_modifies: [], matrix_output_files: [],
    },
    messages: ['Yol verisi hazırlanıyor.'],
  },
  '/api/osrm/builds': {
    jobs: [{
      id: hex('5'), status: 'running', created_at: '2026-12-15T08:40:00+00:00', updated_at: now, started_at: '2026-12-15T08:40:05+00:00',
      source_pbf_name: 'turkey-latest.osm.pbf', source_pbf_size_bytes: 612_000_000, image: 'osrm', cancel_requested: false,
      progress: { phase: 'partitioning', percent: 46, message: 'OSRM partition çalışıyor.' }, error: null,
    }],
    message: '1 hazırlık işi.',
  },
  '/api/osrm/logs?limit=100': { lines: ['[info] starting up engines, v5.27.1', '[info] Threads: 2', '[info] loaded plugins: table route'], message: 'Son 3 satır.' },
  '/api/osrm/builds/55555555555555555555555555555555/logs?limit=200': { lines: ['[extract] Parsing finished after 412 seconds', '[partition] level 1 #cells 8412'], message: 'Son 2 satır.' },
  '/api/fleet/config': {
    defaults: {},
    hard_rules: ['HARD kural once zorunlu denenir; uygulanamazsa ziyaret kaybetmeden minimum gevsetilir ve kritik ihlal raporlanir.'],
    soft_policies: ['SOFT kural kosuyu durdurmaz; gereken sapma uyari ve metrik olarak raporlanir.', "Aylik 1350 dakika yalniz sirket soft budget'idir; yasal tavan olarak yorumlanmaz."],
    constraint_mode_options: ['HARD', 'SOFT'], constraint_rules: [],
  },
  '/api/fleet/sources?year=2026': { sources: [], message: '2026 için filo planlamaya uygun Stage 2 kaynağı bulunamadı.' },
};

/** Routes the page's requests for upcoming routes to the fixtures above. */
export async function routeUpcoming(page, stage1Run) {
  await page.route(/\/api\/(network|matrices|osrm|fleet|stage2|runs\/[0-9a-f]{32}\/stage2-context)/, async (route) => {
    const url = new URL(route.request().url());
    const key = url.pathname + url.search;
    let body = UPCOMING[key];
    if (key.startsWith('/api/stage2/sources')) {
      body = { sources: stage1Run ? [{ id: stage1Run.id, name: stage1Run.scenario.name, year: 2026, created_at: stage1Run.created_at, depot_count: 12 }] : [], message: "2026 için Stage 2'ye uygun 1 başarılı Stage 1 kaynağı bulundu." };
    } else if (key.endsWith('/stage2-context')) {
      const months = ['Ocak', 'Şubat', 'Mart', 'Nisan', 'Mayıs', 'Haziran', 'Temmuz', 'Ağustos', 'Eylül', 'Ekim', 'Kasım', 'Aralık'];
      body = {
        eligible: true, message: 'Stage 1 sonucu Stage 2 senaryolarında kullanılmaya hazır.', run_id: stage1Run?.id, year: 2026,
        months: months.map((label, i) => ({ value: i + 1, label: `${String(i + 1).padStart(2, '0')} - ${label}` })),
        depots: [
          { id: 'ILC0012', province: 'İstanbul', district: 'Esenyurt', is_fixed: true, store_count: 88, total_pallet: 41250, total_frequency: 7012 },
          { id: 'ILC0031', province: 'Ankara', district: 'Çankaya', is_fixed: true, store_count: 64, total_pallet: 30110, total_frequency: 5120 },
        ],
        checks: ['Kaynak çalışma başarıyla tamamlandı.', 'Kaynak çalışma Stage 1 türünde.', 'Stage 1 merkez, atama ve KPI artifact bütünlükleri doğrulandı.', 'Stage 2 ham girdilerinin boyut ve SHA-256 manifesti doğrulandı.', 'Seçilen merkezler, atamalar ve 12 aylık talepler birbiriyle tutarlı.'],
      };
    }
    if (body === undefined) return route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":"Not Found"}' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
}
