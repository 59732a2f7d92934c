import { afterEach, describe, expect, it, vi } from 'vitest';
import { connectionState, resetConnection } from '../connection';
import { ApiError, FeatureUnavailableError, ServiceUnreachableError, api, errorMessage, isMissingRoute, localizeMessages } from './client';

describe('errorMessage', () => {
  it.each([
    ['a refusal keeps the service message', 409, { detail: { message: 'Vazgeçilmiş içe aktarma etkinleştirilemez.' } }, 'Vazgeçilmiş içe aktarma etkinleştirilemez.'],
    ['a refusal with further keys', 403, { detail: { message: 'Bu işlem yalnız yerel uygulama arayüzünden yapılabilir.', required_header: 'X' } }, 'Bu işlem yalnız yerel uygulama arayüzünden yapılabilir.'],
    [
      'field failures name the field in Turkish, without the framework prefix',
      422,
      { detail: [{ loc: ['body', 'parameters', 'depot_count'], msg: 'Input should be less than or equal to 200' }, { loc: ['body'], msg: 'Value error, Stage 2 icin ay zorunludur.' }] },
      'Merkez sayısı: en fazla 200 olmalıdır; Stage 2 icin ay zorunludur.',
    ],
    [
      'field failures by their kind',
      422,
      {
        detail: [
          { type: 'float_type', loc: ['body', 'parameters', 'pallet_weight'], msg: 'Input should be a valid number', input: 'x' },
          { type: 'greater_than_equal', loc: ['body', 'parameters', 'swap_passes'], msg: 'Input should be greater than or equal to 0', input: -1 },
          { type: 'missing', loc: ['body', 'year'], msg: 'Field required', input: null },
          { type: 'int_parsing', loc: ['query', 'block_size'], msg: 'Input should be a valid integer, unable to parse string as an integer', input: 'a' },
          { type: 'string_too_long', loc: ['body', 'name'], msg: 'String should have at most 120 characters', input: '…' },
          { type: 'enum', loc: ['body', 'mode'], msg: "Input should be 'depot_selection' or 'single_depot'", input: 'x' },
          { type: 'less_than_equal', loc: ['body', 'parameters', 'pallet_weight'], msg: 'Input should be less than or equal to 1.5', input: 2 },
          { type: 'something_new', loc: ['body', 'parameters', 'new_knob'], msg: 'Input is odd', input: 2 },
        ],
      },
      'Palet ağırlığı: bir sayı olmalıdır; İyileştirme turu: en az 0 olmalıdır; Yıl: zorunludur; bir değer girin; ' +
        'Blok kenarı: bir tam sayı olmalıdır; Senaryo adı: en fazla 120 karakter olabilir; ' +
        'Çalışma türü: izin verilen değerlerden biri olmalıdır; Palet ağırlığı: en fazla 1,5 olmalıdır; New knob: geçersiz değer',
    ],
    [
      'a refusal names the option of the form, not the API value',
      409,
      { detail: { message: "Aynı ağ ve matrix_hash'e sahip snapshot hedef katalogda zaten var; mevcut işi kullanmak için conflict_policy=reuse seçin." } },
      'Aynı ağ ve matris özetine sahip mühürlü kopya hedef katalogda zaten var; mevcut işi kullanmak için “Mevcut olanı kullan” seçin.',
    ],
    ['a plain text detail', 400, { detail: 'Kötü istek' }, 'Kötü istek'],
    ['an empty body of a server failure', 500, null, 'Servis isteği tamamlayamadı (HTTP 500).'],
    ['an oversized body', 413, 'Payload Too Large', 'Gönderilen dosya boyut sınırını aşıyor.'],
    ['a missing record without message', 404, { detail: 'Not Found' }, 'Kayıt bulunamadı.'],
  ])('%s', (_name, status, body, expected) => {
    expect(errorMessage(status, body)).toBe(expected);
  });
});

describe('isMissingRoute', () => {
  it.each([
    [404, { detail: 'Not Found' }, true],
    [404, null, true],
    [404, 'Not Found', true],
    [404, { detail: { message: 'Çalışma kaydı bulunamadı.' } }, false],
    [409, { detail: 'Not Found' }, false],
  ])('status %i body %j gives %s', (status, body, expected) => {
    expect(isMissingRoute(status, body)).toBe(expected);
  });
});

describe('requests', () => {
  afterEach(() => vi.unstubAllGlobals());

  function stubFetch(status: number, body: unknown) {
    const fetchMock = vi.fn(async () => new Response(body === null ? '' : JSON.stringify(body), { status }));
    vi.stubGlobal('fetch', fetchMock);
    return fetchMock;
  }

  it('sends the local client header on mutating requests only', async () => {
    const fetchMock = stubFetch(200, { id: 'x' });
    await api.cancelRun('abc');
    await api.run('abc');
    const calls = fetchMock.mock.calls as unknown as [string, RequestInit][];
    const postCall = calls[0]!;
    const getCall = calls[1]!;
    expect((postCall[1].headers as Record<string, string>)['X-Velotrasan-Client']).toBe('local-ui');
    expect(postCall[1].method).toBe('POST');
    expect((getCall[1].headers as Record<string, string>)['X-Velotrasan-Client']).toBeUndefined();
  });

  it('a route the service lacks becomes a feature-unavailable error', async () => {
    stubFetch(404, { detail: 'Not Found' });
    await expect(api.stage2Sources(2026)).rejects.toBeInstanceOf(FeatureUnavailableError);
  });

  it('a refusal carries its status and message', async () => {
    stubFetch(409, { detail: { message: 'Doğrulama hataları bulunan veri etkinleştirilemez.' } });
    const error = await api.activateDemand('a'.repeat(32)).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).not.toBeInstanceOf(FeatureUnavailableError);
    expect((error as ApiError).status).toBe(409);
    expect((error as ApiError).message).toBe('Doğrulama hataları bulunan veri etkinleştirilemez.');
  });

  it('an unreachable service gives the banner text and marks the connection down until an answer', async () => {
    resetConnection();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const error = await api.run('abc').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ServiceUnreachableError);
    expect((error as Error).message).toBe('Hizmete ulaşılamıyor. Yeniden bağlanılmaya çalışılıyor…');
    expect(connectionState().online).toBe(false);
    const epoch = connectionState().epoch;
    // Any answer, a refusal too, means the service is back; views reload once.
    stubFetch(404, { detail: { message: 'Çalışma kaydı bulunamadı.' } });
    await api.run('abc').catch(() => undefined);
    expect(connectionState()).toMatchObject({ online: true, epoch: epoch + 1 });
    await api.run('abc').catch(() => undefined);
    expect(connectionState().epoch).toBe(epoch + 1);
    resetConnection();
  });

  it('the service messages of an answer are put in the UI words; ids, codes and data are not', async () => {
    const body = {
      id: 'legacy_hash',
      message: 'Yönetilen ağ revizyonu yok; salt-okunur legacy listeler kullanılıyor.',
      checks: [{ key: 'store_list', label: 'Mağaza listesi', message: 'SS matrisi hazır.', path: 'legacy/x.csv' }],
      validation: { errors: [{ code: 'snapshot_missing', message: 'snapshot eksik', sheet: 'SS', examples: ['legacy'] }] },
      warnings: ['Container yok.'],
    };
    expect(localizeMessages(body)).toEqual({
      id: 'legacy_hash',
      message: 'Yönetilen ağ revizyonu yok; salt-okunur eski düzen listeler kullanılıyor.',
      checks: [{ key: 'store_list', label: 'Mağaza listesi', message: 'mağaza→mağaza matrisi hazır.', path: 'legacy/x.csv' }],
      validation: { errors: [{ code: 'snapshot_missing', message: 'mühürlü kopya eksik', sheet: 'SS', examples: ['legacy'] }] },
      warnings: ['Kapsayıcı yok.'],
    });
  });
});
