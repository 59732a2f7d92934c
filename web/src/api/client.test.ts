import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, FeatureUnavailableError, api, errorMessage, isMissingRoute } from './client';

describe('errorMessage', () => {
  it.each([
    ['a refusal keeps the service message', 409, { detail: { message: 'Vazgeçilmiş içe aktarma etkinleştirilemez.' } }, 'Vazgeçilmiş içe aktarma etkinleştirilemez.'],
    ['a refusal with further keys', 403, { detail: { message: 'Bu işlem yalnız yerel uygulama arayüzünden yapılabilir.', required_header: 'X' } }, 'Bu işlem yalnız yerel uygulama arayüzünden yapılabilir.'],
    [
      'field failures name the field, without the framework prefix',
      422,
      { detail: [{ loc: ['body', 'parameters', 'depot_count'], msg: 'Input should be less than or equal to 200' }, { loc: ['body'], msg: 'Value error, Stage 2 icin ay zorunludur.' }] },
      'parameters.depot_count: Input should be less than or equal to 200; Stage 2 icin ay zorunludur.',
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

  it('an unreachable service gives a readable message', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await expect(api.health()).rejects.toThrow('Servise ulaşılamadı.');
  });
});
