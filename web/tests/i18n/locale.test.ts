import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { resolveLocale } from '../../src/i18n/locale';

test.each([
  [undefined, 'zh-CN'],
  [null, 'zh-CN'],
  ['', 'zh-CN'],
  ['EN', 'en-US'],
  ['en', 'en-US'],
  ['en-GB', 'en-US'],
  ['en-US', 'en-US'],
  ['zh', 'zh-CN'],
  ['ZH-tw', 'zh-CN'],
  ['fr-FR', 'zh-CN'],
  ['english', 'zh-CN'],
  ['en_US', 'zh-CN'],
  ['zhx', 'zh-CN'],
])('resolveLocale(%j) = %s', (value, expected) => {
  expect(resolveLocale(value)).toBe(expected);
});

describe('the language at page start', () => {
  beforeEach(() => {
    vi.resetModules();
    window.localStorage.clear();
    document.documentElement.lang = 'en';
  });
  afterEach(() => {
    vi.restoreAllMocks();
    window.localStorage.clear();
  });

  const start = async () => (await import('../../src/i18n')).i18n;

  test.each([
    [null, 'zh-CN'],
    ['EN', 'en-US'],
    ['en-GB', 'en-US'],
    ['fr-FR', 'zh-CN'],
    ['english', 'zh-CN'],
  ])('stored %j starts in %s', async (stored, expected) => {
    if (stored !== null) window.localStorage.setItem('zendrithai.locale', stored);
    const i18n = await start();
    expect(i18n.language).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
  });

  test('storage that cannot be read counts as nothing stored', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect((await start()).language).toBe('zh-CN');
  });

  test('a chosen language is stored and survives a reload; clearing storage returns to Chinese', async () => {
    const first = await import('../../src/i18n');
    await first.setLocale('en-US');
    expect(window.localStorage.getItem('zendrithai.locale')).toBe('en-US');
    expect(first.i18n.t('shell:nav.settings')).toBe('Settings');
    expect(document.documentElement.lang).toBe('en-US');

    vi.resetModules();
    expect((await start()).language).toBe('en-US');

    window.localStorage.clear();
    vi.resetModules();
    expect((await start()).language).toBe('zh-CN');
  });

  test('a failed write still switches the open page', async () => {
    const { i18n, setLocale } = await import('../../src/i18n');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    await setLocale('en-US');
    expect(i18n.language).toBe('en-US');
    expect(i18n.t('shell:nav.home')).toBe('Home');
    expect(document.documentElement.lang).toBe('en-US');
  });
});
